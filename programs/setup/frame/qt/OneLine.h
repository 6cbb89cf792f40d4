// A small dialogue in which pages let the user edit one line of text.
#pragma once
#include <QString>
#include <cstddef>
#include <string>

class QWidget;

namespace OneLine {

// Shows `item` for editing; whatever ends the dialogue, the field's text
// (cut to `capacity` characters) is read back into item.
void Edit(QWidget* owner, const QString& title, std::string& item, bool UseTNI,
          std::size_t capacity = 512);

}  // namespace OneLine
