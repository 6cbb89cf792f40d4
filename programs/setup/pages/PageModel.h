// What every settings page's logic is built on, with no window code: the
// values of its controls by control ID, loading, the reaction to an edit,
// storing only what changed, failures reported once, and a notification to
// every view that shows a value the logic changed.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "RProfstore.h"

namespace PageModel {

// What an edit asks of the window layer beyond showing the changed values.
enum class Reaction { None, LanguageChanged, ModeSwitch };

class Model;

// Keeps a listener registered while it lives; safe to outlive its model.
class Subscription {
public:
    Subscription() = default;
    Subscription(Subscription&&) noexcept = default;
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription();
    void Reset();

private:
    friend class Model;
    Subscription(Model* model, std::weak_ptr<int> alive, int key)
        : model_(model), alive_(std::move(alive)), key_(key) {}
    Model* model_ = nullptr;
    std::weak_ptr<int> alive_;
    int key_ = 0;
};

class Model {
public:
    Model();
    virtual ~Model();
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    // --- Controls, by the control IDs of the page's dialogue.
    const std::vector<int>& TextFields() const { return textFields_; }
    const std::vector<int>& CheckBoxes() const { return checkBoxes_; }
    std::string Text(int id) const;
    bool Checked(int id) const;
    // Set by the window layer (typed text, a click) or by the logic itself;
    // neither reacts: the window layer calls Edited afterwards.
    void SetText(int id, std::string_view text);
    void SetChecked(int id, bool on);

    // A number field: blanks around digits allowed, from min to max.
    std::optional<std::uint32_t> Number(int id) const;
    // Fields whose text cannot be stored (numbers out of range, and what
    // CheckField refuses). They are never written.
    std::vector<int> InvalidFields() const;
    bool Valid(int id) const;
    // Why a field cannot be stored, for the question at close.
    virtual std::string Problem(int id) const;
    // The user chose to drop an invalid edit: the field shows the value last
    // loaded or stored again.
    void DropEdit(int id);

    // --- Life.
    // Reads the page's keys (Load) and remembers what the fields show.
    void LoadValues();
    bool LoadCompleted() const { return loadCompleted_; }
    // A profile that could not be read: the page shows defaults and nothing
    // may be edited or stored (the reason is reported).
    bool ReadOnly() const { return readOnly_; }
    // The user changed control `id` (value already set). Does nothing before
    // the load is complete.
    Reaction Edited(int id);

    // Edits since the last load or ForgetEdits: what Cancel would drop. A
    // mode switch is not one (it acts at once).
    bool EditedSinceStore() const { return edited_; }
    // The notebook stored the page (OK or Apply).
    void ForgetEdits() { edited_ = false; }

    // --- Change notification: every view showing the model is told which
    // control's value the logic changed (0: all of them).
    using Listener = std::function<void(int id)>;
    [[nodiscard]] Subscription Subscribe(Listener listener);
    void Changed(int id);

protected:
    // Declares the controls (in the constructor of a page's logic).
    void DeclareText(int id);
    void DeclareNumber(int id, std::uint32_t min, std::uint32_t max);
    void DeclareCheck(int id);

    virtual void Load() = 0;
    virtual Reaction OnEdit(int /*id*/) { return Reaction::None; }
    // Extra check of a text field beyond the number range; empty = fine.
    virtual std::string CheckField(int /*id*/) const { return {}; }
    // A human name of the control in messages.
    virtual std::string FieldName(int id) const { return std::to_string(id); }

    // The fields now show what the profile holds (after a load or a store):
    // this is what DropEdit returns to. Only valid fields are remembered.
    void RememberShown();
    void SetReadOnly(bool on) { readOnly_ = on; }
    // A page command changed what the page will store (lists).
    void NoteEdit() { edited_ = true; }

    // Store helpers: write only when the value differs from the one last
    // loaded or stored (or when forced), and remember it once written.
    template <typename T>
    bool PutIfChanged(std::string_view app, std::string_view key, const T& now, T& stored,
                      bool force = false) {
        if (!force && now == stored) return true;
        if (!RProfstore::INIPut(app, key, now)) return false;
        stored = now;
        return true;
    }
    bool PutStringIfChanged(std::string_view app, std::string_view key, const std::string& now,
                            std::string& stored, bool force = false);

    // A failure for the window layer; the same text is said only once
    // until the next load.
    void Report(const std::string& message);

private:
    friend class Subscription;
    void Unsubscribe(int key);

    struct NumberRange {
        std::uint32_t min, max;
    };
    std::vector<int> textFields_, checkBoxes_;
    std::map<int, NumberRange> numbers_;
    std::map<int, std::string> text_, shown_;
    std::map<int, bool> check_;
    std::map<int, Listener> listeners_;
    int nextKey_ = 1;
    std::shared_ptr<int> alive_;
    std::set<std::string> reported_;
    bool loadCompleted_ = false;
    bool readOnly_ = false;
    bool edited_ = false;
};

}  // namespace PageModel
