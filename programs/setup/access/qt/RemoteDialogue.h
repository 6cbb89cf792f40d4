// The remote settings dialogue (host, port, password, directory).
#pragma once
#include <QDialog>
#include <memory>

namespace Ui {
class RemoteDialogue;
}

class RemoteDialogue : public QDialog {
    Q_OBJECT
public:
    explicit RemoteDialogue(QWidget* owner);
    ~RemoteDialogue() override;

public slots:
    // Enter: the fields are checked and stored; a bad port keeps it open.
    void accept() override;

private:
    std::unique_ptr<Ui::RemoteDialogue> ui_;
};

namespace RemoteWindow {
// Modal; returns when the dialogue is closed.
void OpenSetupDialogue(QWidget* owner);
}  // namespace RemoteWindow
