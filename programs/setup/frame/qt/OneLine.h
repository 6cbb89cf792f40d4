// A small dialogue in which pages let the user edit one line of text.
#pragma once
#include <QString>
#include <cstddef>
#include <string>

class QWidget;

namespace OneLine {

// Shows `prompt` above a field holding `item`. Only OK reads the field back
// into item (cut to `capacity` characters) and returns true; Escape, Cancel
// or closing the window leave item as it was and return false.
bool Edit(QWidget* owner, const QString& prompt, std::string& item, bool UseTNI,
          std::size_t capacity = 512);

}  // namespace OneLine
