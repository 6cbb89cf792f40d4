// The page model shared by all settings pages.
#include "PageModel.h"

#include <algorithm>

#include "CommonSettings.h"
#include "Misc.h"

namespace PageModel {

Subscription& Subscription::operator=(Subscription&& other) noexcept {
    if (this != &other) {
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
    std::uint32_t max = range == numbers_.end() ? 0xFFFFFFFFu : range->second.max;
    auto n = Misc::CheckedCard(Text(id), max);
    if (n && range != numbers_.end() && *n < range->second.min) return std::nullopt;
    return n;
}

bool Model::Valid(int id) const {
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
    auto it = shown_.find(id);
    SetText(id, it == shown_.end() ? std::string() : it->second);
    Changed(id);
}

void Model::RememberShown() {
    for (int id : textFields_)
        if (Valid(id)) shown_[id] = Text(id);
}

void Model::LoadValues() {
    loadCompleted_ = false;
    edited_ = false;
    reported_.clear();
    Load();
    RememberShown();
    loadCompleted_ = true;
}

Reaction Model::Edited(int id) {
    if (!loadCompleted_ || readOnly_) return Reaction::None;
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
    stored = now;
    return true;
}

void Model::Report(const std::string& message) {
    if (!reported_.insert(message).second) return;
    RProfstore::ReportFailure(message);
}

}  // namespace PageModel
