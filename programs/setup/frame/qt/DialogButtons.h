// What the two notebooks share about their buttons: OK, Cancel and Apply
// labelled from the language, no button that Return presses by accident, and
// the question before Cancel drops edits.
#pragma once

class QDialogButtonBox;
class QWidget;

namespace DialogButtons {

// Labels and names ("ok", "cancel", "apply", "help") the box's buttons.
void Label(QDialogButtonBox* box);
// No push button below `root` is a default button: Return on a page changes
// nothing.
void NoDefaults(QWidget* root);
// Asks before Cancel drops unapplied edits; true when they may go.
bool DropEdits(QWidget* owner);

}  // namespace DialogButtons
