// The opening dialogue: local or remote, the remote details, and the go
// button that opens the notebook and tells the server when it is closed.
#pragma once
#include <QDialog>
#include <cstdint>
#include <memory>

namespace Ui {
class OpeningDialogue;
}

class OpeningDialogue : public QDialog {
    Q_OBJECT
public:
    OpeningDialogue(std::uint32_t LocalRemote, bool useTNI);
    ~OpeningDialogue() override;

    bool RemoteFlag() const { return remote_; }
    void SetRemoteChoice(bool remote);  // 103 / 105 clicked
    void Go();                          // 108
    void Exit();                        // 107

public slots:
    void reject() override;

private:
    void SetTexts();
    std::unique_ptr<Ui::OpeningDialogue> ui_;
    bool useTNI_;
    bool remote_ = false;
    std::string ini_;
};

namespace OpeningWindow {
// Runs the opening dialogue (and the notebook from it) to the end.
void CreateMainDialogue(std::uint32_t LocalRemote, bool useTNI);
}  // namespace OpeningWindow
