// The page model shared by all settings pages.
#include "PageModel.h"

#include <algorithm>

#include "CommonSettings.h"
#include "KVSINI.h"
#include "Languages.h"
#include "Misc.h"

namespace PageModel {

// Holds control values by ID and moves them between the controls and the profile through a key
// table. UseKeys declares the controls, LoadValues fills them and records what the profile held,
// Edited passes user changes to the page's OnEdit, and StoreData writes only what differs from
// that record. keys_ and stored_ run in parallel by index, so they must keep the same length and
// order. Setting a value notifies nobody: code that changes one calls Changed afterwards, which
// tells the subscribed views. Pages add their own work through the virtual LoadMore, StoreMore,
// OnEdit and CheckField.
std::string Say(std::string_view label, std::string_view a, std::string_view b) {
    return Languages::StrToBufferAB(CommonSettings::CurrentLanguage(), label, a, b);
}

namespace {

// An explicit width wins; with 0 a Flag takes one byte and the other kinds four.
std::uint8_t Width(const Key& k) { return k.bytes != 0 ? k.bytes : k.kind == Kind::Flag ? 1 : 4; }

std::uint32_t WidthMax(const Key& k) {
    switch (Width(k)) {
        case 1: return 0xFFu;
        case 2: return 0xFFFFu;
        default: return 0xFFFFFFFFu;
    }
}

// Only an item of exactly the key's width counts as present.
bool FetchNumber(const Key& k, std::uint32_t& v) {
    switch (Width(k)) {
        case 1: {
            std::uint8_t b = 0;
            if (!RProfstore::INIFetch(k.app, k.key, b)) return false;
            v = b;
            return true;
        }
        case 2: {
            std::uint16_t w = 0;
            if (!RProfstore::INIFetch(k.app, k.key, w)) return false;
            v = w;
            return true;
        }
        default: return RProfstore::INIFetch(k.app, k.key, v);
    }
}

bool PutNumber(const Key& k, std::uint32_t v) {
    switch (Width(k)) {
        case 1: return RProfstore::INIPut(k.app, k.key, static_cast<std::uint8_t>(v));
        case 2: return RProfstore::INIPut(k.app, k.key, static_cast<std::uint16_t>(v));
        default: return RProfstore::INIPut(k.app, k.key, v);
    }
}

std::string Trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return std::string(s);
}

}  // namespace

Subscription& Subscription::operator=(Subscription&& other) noexcept {
    if (this != &other) {
        // The old registration has to go before the members are overwritten, or its listener could
        // no longer be removed. The self test above keeps an assignment to itself from dropping
        // the registration.
        Reset();
        model_ = other.model_;
        alive_ = std::move(other.alive_);
        key_ = other.key_;
        other.model_ = nullptr;
    }
    return *this;
}

Subscription::~Subscription() { Reset(); }

void Subscription::Reset() {
    // alive_ expires with the model, so model_ is not touched once the model is gone. A second
    // Reset finds a null pointer and does nothing.
    if (model_ != nullptr && !alive_.expired()) model_->Unsubscribe(key_);
    model_ = nullptr;
    alive_.reset();
}

Model::Model() : alive_(std::make_shared<int>(0)) {}
Model::~Model() = default;

void Model::DeclareText(int id) {
    textFields_.push_back(id);
    text_.emplace(id, std::string());
}

// A number field is a text field with a range on top, so InvalidFields and RememberShown, which
// walk textFields_, cover it too.
void Model::DeclareNumber(int id, std::uint32_t min, std::uint32_t max) {
    DeclareText(id);
    numbers_[id] = {min, max};
}

void Model::DeclareCheck(int id) {
    checkBoxes_.push_back(id);
    check_.emplace(id, false);
}

std::string Model::Text(int id) const {
    auto it = text_.find(id);
    return it == text_.end() ? std::string() : it->second;
}

bool Model::Checked(int id) const {
    auto it = check_.find(id);
    return it != check_.end() && it->second;
}

void Model::SetText(int id, std::string_view text) { text_[id] = std::string(text); }
void Model::SetChecked(int id, bool on) { check_[id] = on; }

std::optional<std::uint32_t> Model::Number(int id) const {
    auto range = numbers_.find(id);
    // An ID without a declared range may hold any 32-bit number.
    std::uint32_t max = range == numbers_.end() ? 0xFFFFFFFFu : range->second.max;
    auto n = Misc::CheckedCard(Text(id), max);
    // Too small is refused, not raised: with a minimum of 1, "0" gives no value.
    if (n && range != numbers_.end() && *n < range->second.min) return std::nullopt;
    return n;
}

bool Model::Valid(int id) const {
    // The range is tested first, so CheckField is asked only about number fields that already
    // parse.
    if (numbers_.count(id) != 0 && !Number(id)) return false;
    return CheckField(id).empty();
}

std::vector<int> Model::InvalidFields() const {
    std::vector<int> bad;
    for (int id : textFields_)
        if (!Valid(id)) bad.push_back(id);
    return bad;
}

std::string Model::Problem(int id) const {
    auto range = numbers_.find(id);
    if (range != numbers_.end() && !Number(id))
        return Languages::StrToBufferAB(
            CommonSettings::CurrentLanguage(), "Page.badnumber",
            FieldName(id) + " \"" + Text(id) + "\"",
            std::to_string(range->second.min) + " - " + std::to_string(range->second.max));
    return CheckField(id);
}

void Model::DropEdit(int id) {
    // A field that has not yet held a valid value since it was declared has no entry and becomes
    // empty. OnEdit is not run, only the views are told.
    auto it = shown_.find(id);
    SetText(id, it == shown_.end() ? std::string() : it->second);
    Changed(id);
}

void Model::RememberShown() {
    // An invalid field keeps its earlier entry, which is what lets DropEdit go back to the last
    // good text.
    for (int id : textFields_)
        if (Valid(id)) shown_[id] = Text(id);
}

void Model::UseKeys(std::vector<Key> keys) {
    keys_ = std::move(keys);
    stored_.assign(keys_.size(), Stored{});
    for (const Key& k : keys_) {
        switch (k.kind) {
            case Kind::Flag: DeclareCheck(k.id); break;
            case Kind::Number:
                // A clamped field accepts whatever fits its width, so that an out-of-range number
                // still parses and NumberToStore can bring it into range. Other fields are capped
                // at the width, since PutNumber would cut off higher bits: a two-byte key with the
                // default max ends at 65535.
                if (k.clamp) DeclareNumber(k.id, 0, WidthMax(k));
                else DeclareNumber(k.id, k.min, std::min(k.max, WidthMax(k)));
                if (k.offBox != 0) DeclareCheck(k.offBox);
                break;
            case Kind::Text: DeclareText(k.id); break;
            case Kind::Choice:
            case Kind::Bits:
                for (int id : k.ids) DeclareCheck(id);
                break;
        }
    }
}

// False also for a key that is not in the table.
bool Model::KeyPresent(std::string_view key) const {
    for (std::size_t i = 0; i < keys_.size(); ++i)
        if (keys_[i].key == key) return stored_[i].present;
    return false;
}

void Model::Show(const Key& k, std::uint32_t v) {
    switch (k.kind) {
        case Kind::Flag: SetChecked(k.id, v != 0); break;
        case Kind::Number:
            if (k.offBox != 0) {
                SetChecked(k.offBox, v != 0);
                // The box already shows the 0, so the field can offer a usable number for when it
                // is ticked again.
                if (v == 0) v = k.dflt;
            }
            // Only the display is brought into range. With limits 1 to 64 a stored 200 shows 64
            // while the record keeps 200, so the next store sees a difference and writes 64.
            SetText(k.id, Misc::CardText(std::clamp(v, k.min, k.max)));
            break;
        case Kind::Choice: {
            std::size_t last = k.ids.empty() ? 0 : k.ids.size() - 1;
            // With three buttons a stored 7 becomes index 2, and the last button is ticked.
            for (std::size_t i = 0; i < k.ids.size(); ++i) SetChecked(k.ids[i], i == std::min<std::size_t>(v, last));
            break;
        }
        case Kind::Bits:
            for (std::size_t i = 0; i < k.ids.size() && i < k.bits.size(); ++i)
                SetChecked(k.ids[i], (v & k.bits[i]) != 0);
            break;
        case Kind::Text: break;
    }
}

std::optional<std::uint32_t> Model::NumberToStore(const Key& k) const {
    // The number is not looked at while its box is unticked.
    if (k.offBox != 0 && !Checked(k.offBox)) return 0u;
    auto n = Number(k.id);
    if (n && k.clamp) n = std::clamp(*n, k.min, k.max);
    return n;
}

// Reads the controls back into the profile's form, the reverse of Show. Bits are joined: boxes for
// 2 and 8 ticked give 10. With no button of a Choice ticked, the last index is returned.
std::uint32_t Model::ValueShown(const Key& k) const {
    switch (k.kind) {
        case Kind::Flag: return Checked(k.id) ? 1 : 0;
        case Kind::Choice:
            for (std::size_t i = 0; i < k.ids.size(); ++i)
                if (Checked(k.ids[i])) return static_cast<std::uint32_t>(i);
            return k.ids.empty() ? 0 : static_cast<std::uint32_t>(k.ids.size() - 1);
        case Kind::Bits: {
            std::uint32_t v = 0;
            for (std::size_t i = 0; i < k.ids.size() && i < k.bits.size(); ++i)
                if (Checked(k.ids[i])) v |= k.bits[i];
            return v;
        }
        case Kind::Number: return NumberToStore(k).value_or(0);
        case Kind::Text: return 0;
    }
    return 0;
}

void Model::LoadKeys() {
    for (std::size_t i = 0; i < keys_.size(); ++i) {
        const Key& k = keys_[i];
        Stored& s = stored_[i];
        if (k.kind == Kind::Text) {
            std::string v;
            s.present = RProfstore::INIGetString(k.app, k.key, v, k.capacity);
            if (k.trim) v = Trimmed(v);
            // The record holds the trimmed text, so blanks in the profile alone do not cause a
            // write. For an absent key the default is recorded only under AsDefault; under Write
            // the first store is forced and does not compare.
            s.text = s.present ? v : std::string(k.absent == Absent::AsDefault ? k.text : std::string_view());
            SetText(k.id, s.present ? v : std::string(k.text));
            continue;
        }
        std::uint32_t v = 0;
        s.present = FetchNumber(k, v);
        // The raw value is recorded, not the one shown, so a Flag stored as 5 shows ticked and is
        // rewritten as 1 at the next store.
        s.number = s.present ? v : k.dflt;
        Show(k, s.number);
    }
}

// Goes through the whole table even after a failure, so one bad field does not hold back the
// others. A record is updated only after its write succeeded, so a failed key is tried again at
// the next store.
bool Model::StoreKeys() {
    bool ok = true;
    for (std::size_t i = 0; i < keys_.size(); ++i) {
        const Key& k = keys_[i];
        Stored& s = stored_[i];
        // An absent key under Write is stored even if it equals the default; once written it
        // counts as present and is compared normally.
        const bool force = !s.present && k.absent == Absent::Write;
        if (k.kind == Kind::Text) {
            std::string now = k.trim ? Trimmed(Text(k.id)) : Text(k.id);
            if (now.size() > k.capacity) now.resize(k.capacity);
            if (!force && now == s.text) continue;
            if (!RProfstore::INIPutString(k.app, k.key, now)) {
                ok = false;
                continue;
            }
            s.text = std::move(now);
        } else {
            std::optional<std::uint32_t> now =
                k.kind == Kind::Number ? NumberToStore(k) : std::optional<std::uint32_t>(ValueShown(k));
            if (!now) {
                ok = false;  // reported as the field's problem
                continue;
            }
            if (!force && *now == s.number) continue;
            if (!PutNumber(k, *now)) {
                ok = false;
                continue;
            }
            s.number = *now;
            // A clamped number shows what was stored.
            if (k.kind == Kind::Number && k.clamp && (k.offBox == 0 || Checked(k.offBox)) &&
                Text(k.id) != Misc::CardText(*now)) {
                // After typing 200 into a field limited to 64, the views now show 64.
                SetText(k.id, Misc::CardText(*now));
                Changed(k.id);
            }
        }
        s.present = true;
    }
    return ok;
}

void Model::Load() {
    // A profile that cannot be read shows the defaults and takes no edits.
    SetReadOnly(!KVSINI::OpenINIFile());
    LoadKeys();
    LoadMore();
    KVSINI::CloseINIFile();
}

bool Model::StoreData() {
    // Before a load, or with an unreadable profile, the controls hold only defaults or blanks,
    // which must not replace the stored values.
    if (!loadCompleted_ || readOnly_) return false;
    KVSINI::OpenINIFile();
    bool ok = StoreKeys();
    // StoreMore stands first so that it runs even when a table key failed.
    ok = StoreMore() && ok;
    KVSINI::CloseINIFile();
    for (int id : InvalidFields()) Report(Problem(id));
    RememberShown();
    return ok;
}

std::string Model::FieldName(int id) const {
    for (const Key& k : keys_)
        if (k.id == id && !k.label.empty()) return Say(k.label);
    return std::to_string(id);
}

void Model::LoadValues() {
    // While this is false Edited ignores calls, so views reacting to the values being filled in do
    // not count as user edits.
    loadCompleted_ = false;
    edited_ = false;
    reported_.clear();
    Load();
    RememberShown();
    loadCompleted_ = true;
}

Reaction Model::Edited(int id) {
    if (!loadCompleted_ || readOnly_) return Reaction::None;
    // Radio buttons of one key: the one clicked is the only one ticked.
    for (const Key& k : keys_) {
        if (k.kind != Kind::Choice || std::find(k.ids.begin(), k.ids.end(), id) == k.ids.end()) continue;
        // A click on the button already ticked must not leave the group with none ticked.
        SetChecked(id, true);
        for (int other : k.ids) {
            if (other == id) continue;
            SetChecked(other, false);
            Changed(other);
        }
    }
    // OnEdit runs after the group is settled, so a page sees the final state of its buttons.
    Reaction r = OnEdit(id);
    if (r != Reaction::ModeSwitch) edited_ = true;
    return r;
}

Subscription Model::Subscribe(Listener listener) {
    int key = nextKey_++;
    listeners_.emplace(key, std::move(listener));
    return Subscription(this, alive_, key);
}

void Model::Unsubscribe(int key) { listeners_.erase(key); }

// The listener keys are copied first and each is looked up again before its call. One removed
// meanwhile is skipped, and one added meanwhile is first told at the next change.
void Model::Changed(int id) {
    // A listener may subscribe or unsubscribe others while being told.
    std::vector<int> keys;
    for (const auto& [key, fn] : listeners_) keys.push_back(key);
    for (int key : keys) {
        auto it = listeners_.find(key);
        if (it != listeners_.end() && it->second) it->second(id);
    }
}

bool Model::PutStringIfChanged(std::string_view app, std::string_view key, const std::string& now,
                               std::string& stored, bool force) {
    if (!force && now == stored) return true;
    if (!RProfstore::INIPutString(app, key, now)) return false;
    // Left unchanged on a failed write, so the next call tries again.
    stored = now;
    return true;
}

void Model::Report(const std::string& message) {
    // The set refuses a text it already holds; LoadValues empties it.
    if (!reported_.insert(message).second) return;
    RProfstore::ReportFailure(message);
}

}  // namespace PageModel
