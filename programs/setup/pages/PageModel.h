// What every settings page's logic is built on, with no window code: the
// values of its controls by control ID, a table of the profile keys behind
// them read and written by one generic load and store (only what changed is
// written), the reaction to an edit, failures reported once, and a
// notification to every view that shows a value the logic changed.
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

// A text of the current language file (with %a and %b filled in).
std::string Say(std::string_view label, std::string_view a = {}, std::string_view b = {});

// How a profile key is shown.
enum class Kind : std::uint8_t {
    Flag,    // a check box: a byte, 0 or 1 (any other value reads as ticked)
    Number,  // a number field: a cardinal of `bytes` bytes, from min to max
    Text,    // a text field: a string of at most `capacity` bytes
    Choice,  // radio buttons `ids`: the index of the ticked one (larger
             // stored values show the last button)
    Bits,    // check boxes `ids`: a cardinal holding bit `bits[i]` for box i;
             // other bits, having no control, are dropped at the store
};

// What an absent key means to the first store.
enum class Absent : std::uint8_t {
    Write,      // written whatever is shown, so the profile holds what was seen
    AsDefault,  // taken as the default: written only once it differs
};

// One profile key behind one control (or one group of controls).
struct Key {
    Kind kind;
    int id = 0;  // the control; Choice and Bits use `ids`
    std::string key;
    std::uint32_t dflt = 0;       // shown when the key is absent
    std::string_view text = {};   // Text: the default
    std::uint8_t bytes = 0;       // width in the profile: 1, 2 or 4 (0: a
                                  // Flag's 1, the others' 4)
    std::uint32_t min = 0, max = 0xFFFFFFFFu;
    std::size_t capacity = 511;
    std::vector<int> ids = {};
    std::vector<std::uint32_t> bits = {};
    // Number: unticking this box stores 0, and a stored 0 unticks it (the
    // field then offers the default again).
    int offBox = 0;
    // Number: a typed value outside min..max is brought into range, not
    // refused; a stored one is always shown in range.
    bool clamp = false;
    bool trim = false;             // Text: blanks around it are not stored
    std::string_view label = {};   // the field's name in messages
    Absent absent = Absent::Write;
    std::string_view app = RProfstore::ServerApp;
};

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
    // Writes what differs from what was loaded (or last stored). False when
    // something was not stored (a field that cannot be, a failed write), or
    // before a load or with a profile that could not be read.
    virtual bool StoreData();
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

    // The page's key table, for tools that address the controls by key.
    const std::vector<Key>& Keys() const { return keys_; }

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
    // The page's key table; declares the controls it names.
    void UseKeys(std::vector<Key> keys);
    // The table's key was in the profile at the load (or has been stored).
    bool KeyPresent(std::string_view key) const;

    // Opens the master profile (read-only when it cannot be read), reads
    // the table's keys and LoadMore, closes.
    virtual void Load();
    virtual void LoadMore() {}
    // With the profile open: the table's keys.
    void LoadKeys();
    // Writes the table's keys that changed (the profile open); false when
    // one failed or could not be stored.
    bool StoreKeys();
    // With the profile open, after the table's keys.
    virtual bool StoreMore() { return true; }
    // The value a Number key would store now; empty when the field holds
    // no valid number.
    std::optional<std::uint32_t> NumberToStore(const Key& k) const;
    virtual Reaction OnEdit(int /*id*/) { return Reaction::None; }
    // Extra check of a text field beyond the number range; empty = fine.
    virtual std::string CheckField(int /*id*/) const { return {}; }
    // A human name of the control in messages.
    // (default: the label of the table's key).
    virtual std::string FieldName(int id) const;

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
    struct Stored {
        bool present = false;
        std::uint32_t number = 0;
        std::string text;
    };
    std::uint32_t ValueShown(const Key& k) const;
    void Show(const Key& k, std::uint32_t v);

    std::vector<Key> keys_;
    std::vector<Stored> stored_;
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
