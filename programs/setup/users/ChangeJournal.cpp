// The record of an unfinished multi-step change.
#include "ChangeJournal.h"

#include "KVSINI.h"
#include "RProfstore.h"
#include "Remote.h"
#include "UserStore.h"

namespace ChangeJournal {

namespace {

// Marks the record's format as its first field; Decode refuses a record that starts with anything
// else.
constexpr std::string_view Magic = "KJ1";
constexpr std::size_t FixedFields = 9;  // magic .. count of names

void Put(std::vector<std::uint8_t>& out, std::string_view s) {
    out.insert(out.end(), s.begin(), s.end());
    out.push_back(0);
}

// Accepts plain decimal digits up to max, with no sign or blank. The limit of six digits keeps the
// sum from overflowing, whatever the stored bytes hold.
bool Number(std::string_view s, std::size_t max, std::size_t& v) {
    if (s.empty() || s.size() > 6) return false;
    v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<std::size_t>(c - '0');
    }
    return v <= max;
}

}  // namespace

// Writes the fields as NUL-terminated text in the fixed order that Decode reads by index. The
// count comes before the names, so a record with two names has 9 + 2 = 11 fields. A change in the
// order here needs the same change in Decode.
std::vector<std::uint8_t> Encode(const Record& r) {
    std::vector<std::uint8_t> out;
    Put(out, Magic);
    Put(out, std::to_string(static_cast<int>(r.kind)));
    Put(out, std::to_string(static_cast<int>(r.direction)));
    Put(out, r.flag ? "1" : "0");
    Put(out, r.mailRoot);
    Put(out, r.domain);
    Put(out, r.a);
    Put(out, r.b);
    Put(out, std::to_string(r.names.size()));
    for (const auto& n : r.names) Put(out, n);
    return out;
}

std::optional<Record> Decode(std::span<const std::uint8_t> bytes) {
    // Every field ends with its NUL; a NUL inside a field cannot occur.
    if (bytes.empty() || bytes.back() != 0) return std::nullopt;
    std::vector<std::string> fields;
    std::string cur;
    for (std::uint8_t c : bytes) {
        if (c == 0) {
            fields.push_back(std::move(cur));
            // A moved-from string has an unspecified value, so it is cleared before the next field
            // is collected.
            cur.clear();
        } else {
            cur.push_back(static_cast<char>(c));
        }
    }
    if (fields.size() < FixedFields || fields[0] != Magic) return std::nullopt;
    std::size_t kind = 0, dir = 0, count = 0;
    // Kind::MailRoot serves as the highest valid kind, and 0 is refused. A kind with a higher
    // value would be rejected here until this bound is raised.
    if (!Number(fields[1], static_cast<std::size_t>(Kind::MailRoot), kind) || kind == 0) return std::nullopt;
    if (!Number(fields[2], 2, dir) || dir == 0) return std::nullopt;
    if (fields[3] != "0" && fields[3] != "1") return std::nullopt;
    // The count must match the fields exactly, so a record cut off between two names is refused: a
    // count of 3 with 11 fields fails, since 9 + 3 is 12.
    if (!Number(fields[8], fields.size(), count) || fields.size() != FixedFields + count) return std::nullopt;
    Record r;
    r.kind = static_cast<Kind>(kind);
    r.direction = static_cast<Direction>(dir);
    r.flag = fields[3] == "1";
    r.mailRoot = fields[4];
    r.domain = fields[5];
    r.a = fields[6];
    r.b = fields[7];
    r.names.assign(fields.begin() + FixedFields, fields.end());
    return r;
}

std::string Joined(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + names[i];
    return out;
}

namespace {

std::string T(std::string_view l, std::string_view f) { return Remote::Text(l, f); }

Outcome Refuse(std::string message) {
    // Reported before the message is moved into the outcome; the other way round, the report could
    // be empty.
    RProfstore::ReportFailure(message);
    return Outcome{false, std::move(message), {}};
}

}  // namespace

std::string Describe(const Record& r) {
    auto T = [](std::string_view l, std::string_view f) { return Remote::Text(l, f); };
    switch (r.kind) {
        case Kind::ToMultiDomain: return T("Journal.tomulti", "the switch to multi-domain mode");
        case Kind::ToSingleDomain: return T("Journal.tosingle", "the switch back to single-domain mode");
        case Kind::Passwords:
            return r.flag ? T("Journal.encrypt", "the encryption of all passwords")
                          : T("Journal.decrypt", "the decryption of all passwords");
        case Kind::RenameDomain:
            return T("Journal.renamedomain", "the renaming of domain ") + r.a + " -> " + r.b;
        case Kind::DeleteDomain: return T("Journal.deletedomain", "the deletion of domain ") + r.a;
        case Kind::RenameUser: return T("Journal.renameuser", "the renaming of user ") + r.a + " -> " + r.b;
        case Kind::DeleteUser: return T("Journal.deleteuser", "the deletion of user ") + r.a;
        case Kind::MailRoot: return T("Journal.mailroot", "the move of the mail root ") + r.a + " -> " + r.b;
    }
    return {};
}

namespace {

// The master profile, opened for the record, or shared when a page already
// holds it open (the basic page stores the mail root inside its bracket).
class Master {
public:
    // With nothing open it opens the master profile itself; with the master open it nests inside
    // that bracket. If a domain's profile is open, ok() stays false, so the record is not written
    // to or sought in the wrong profile.
    Master() {
        if (KVSINI::OpenCount() == 0) {
            own_.emplace("");
            ok_ = own_->ok();
        } else if (KVSINI::CurrentDomain().empty()) {
            nested_ = true;
            ok_ = KVSINI::OpenINIFile();
        }
    }
    ~Master() {
        if (nested_) KVSINI::CloseINIFile();
    }
    // A copy of a nested Master would close the shared profile a second time.
    Master(const Master&) = delete;
    Master& operator=(const Master&) = delete;
    bool ok() const { return ok_; }

private:
    std::optional<UserStore::Open> own_;
    bool nested_ = false, ok_ = false;
};

}  // namespace

bool Write(const Record& r) {
    auto bytes = Encode(r);
    Master o;
    return o.ok() && RProfstore::INIPutBinary(App, Key, bytes);
}

bool Clear() {
    Master o;
    return o.ok() && RProfstore::INIDeleteKey(App, Key);
}

// Fills out for State::Pending alone; in the other states the caller's record is left untouched.
State Read(Record& out) {
    Master o;
    if (!o.ok()) return State::Unreadable;
    std::size_t n = 0;
    // Absent, or not answered: only a failure reported while asking tells
    // the two apart (a record must never pass for absent).
    auto prior = RProfstore::TakeFailures();
    const bool found = RProfstore::ItemSize(App, Key, n);
    const bool failed = RProfstore::HasFailures();
    auto during = RProfstore::TakeFailures();
    for (auto& m : prior) RProfstore::ReportFailure(std::move(m));
    for (auto& m : during) RProfstore::ReportFailure(std::move(m));
    if (!found) return failed ? State::Unreadable : State::None;
    std::vector<std::uint8_t> bytes(n);
    // A record of zero length is not fetched; Decode refuses the empty bytes and it counts as
    // damaged.
    if (n > 0 && !RProfstore::INIFetchBinary(App, Key, bytes)) return State::Unreadable;
    auto r = Decode(bytes);
    if (!r) return State::Damaged;
    out = std::move(*r);
    return State::Pending;
}

bool Pending() {
    Record r;
    // An unreadable or damaged record also counts as pending, since it may stand for a change that
    // was left half done.
    return Read(r) != State::None;
}

std::vector<std::string> NamesInMotion() {
    Record r;
    if (Read(r) != State::Pending) return {};
    std::vector<std::string> out = r.names;
    // A user's rename or deletion keeps the user in a, and a rename the new name in b. Renaming
    // ann to bob therefore yields both, besides the names in the list.
    if (r.kind == Kind::RenameUser || r.kind == Kind::DeleteUser) out.push_back(r.a);
    if (r.kind == Kind::RenameUser) out.push_back(r.b);
    return out;
}

namespace {

std::string NextStart(Direction d) {
    return d == Direction::Forward
               ? T("Journal.nextfinish", "the next start of Setup will finish it")
               : T("Journal.nextundo", "the next start of Setup will undo it");
}

// Prefers the step's own reason, then the latest reported failure. The failures are taken to be
// read and then reported again, as copies, because the last one is still needed for the result.
std::string WhyOf(const Progress& p) {
    if (!p.why.empty()) return p.why;
    auto f = RProfstore::TakeFailures();
    for (auto& m : f) RProfstore::ReportFailure(m);
    return f.empty() ? std::string() : f.back();
}

// A step that found nothing to do because it could not look (the remote
// server gone, a profile unreadable) has not succeeded: whatever the access
// layer reported during a run makes the run a failure.
Progress Guarded(const Converge& converge, const Record& rec) {
    // Set aside so that an old failure is not blamed on this run; put back afterwards ahead of the
    // new ones.
    auto prior = RProfstore::TakeFailures();
    Progress p = converge(rec);
    auto during = RProfstore::TakeFailures();
    if (p.ok && !during.empty()) {
        p.ok = false;
        // A reason given by the step itself is kept; the reported failure fills in when there is
        // none.
        if (p.why.empty()) p.why = during.back();
    }
    for (auto& m : prior) RProfstore::ReportFailure(std::move(m));
    for (auto& m : during) RProfstore::ReportFailure(std::move(m));
    return p;
}

}  // namespace

// Runs a recorded change in its direction until it is settled; a forward
// run that fails is turned back. Every message says where things are and
// what the next start will do when the record stays.
Outcome Drive(Record rec, const Converge& converge, bool resumed) {
    const std::string what = Describe(rec);
    // What the next start will do is what the record on disk says.
    Direction durable = rec.direction;
    Progress p = Guarded(converge, rec);
    // Ends a change whose state is final by removing the record. If that fails, ok keeps its
    // value, but the message says that the next start will run the change again, in the direction
    // held on disk.
    auto settled = [&](std::string message, bool ok, std::vector<std::string> names) {
        if (!Clear()) {
            message += (message.empty() ? "" : "; ") +
                       T("Journal.notcleared", "Setup could not remove its record of the change; ") +
                       NextStart(durable) + " " + T("Journal.again", "again");
            RProfstore::ReportFailure(message);
            return Outcome{ok, message, std::move(names)};
        }
        if (!ok) {
            RProfstore::ReportFailure(message);
        }
        return Outcome{ok, std::move(message), std::move(names)};
    };
    if (p.ok) {
        // A change that went straight through needs no message; one resumed after an interruption
        // tells the administrator what was finished or undone.
        if (!resumed) return settled({}, true, {});
        std::string m = (rec.direction == Direction::Forward
                             ? T("Journal.finished", "Setup was interrupted during %s; it has now been finished")
                             : T("Journal.undone", "Setup was interrupted while undoing %s; it has now been undone"));
        // A translation of either message must keep its %s: without it find returns npos and
        // replace throws.
        m.replace(m.find("%s"), 2, what);
        if (!rec.names.empty()) m += ": " + Joined(rec.names);
        return settled(m, true, rec.names);
    }
    std::string why = WhyOf(p);
    if (!p.stuck.empty()) why = p.stuck.front() + ": " + why;
    // Only a forward run is turned back, and only if the step says it can be. A failed undo is not
    // turned forward again.
    if (rec.direction == Direction::Forward && p.undoable) {
        rec.direction = Direction::Back;
        // The new direction is recorded before the undoing starts, so that an interruption in the
        // middle resumes the undo. If the write fails, durable stays Forward, and the messages go
        // on describing what the disk says.
        if (Write(rec)) durable = Direction::Back;
        Progress q = Guarded(converge, rec);
        if (q.ok) {
            std::string m = what + ": " + why + ". " +
                            T("Journal.failedundone", "It failed and was undone; nothing changed");
            // Undone completely, the change is settled and its record removed, yet the outcome is
            // a failure because the request was not carried out.
            return settled(m, false, p.stuck);
        }
        std::string m = what + ": " + why + ". " +
                        T("Journal.undofailed", "It failed, and undoing it failed too") + " (" + WhyOf(q) + ")";
        if (!q.stuck.empty()) m += ". " + T("Journal.stillmoved", "Not back where they were") + ": " + Joined(q.stuck);
        m += ". " + NextStart(durable) + ".";
        // Refuse leaves the record in place, unlike settled, so the next start can take the change
        // up again.
        return Refuse(m);
    }
    // Reached when a forward run cannot be undone or when a run that was already going back fails.
    // The record stays here too.
    std::string m = what + ": " + why + ". " + T("Journal.incomplete", "It is not complete");
    if (!p.stuck.empty()) m += "; " + T("Journal.stilltodo", "still to do") + ": " + Joined(p.stuck);
    m += ". " + NextStart(durable) + ".";
    return Refuse(m);
}

// Writes the record before the first step; nothing is done without it.
std::optional<Outcome> Begin(const Record& rec) {
    Record old;
    // Anything but a clear "no record" stops the new change, because Write would replace the
    // record of the earlier one.
    if (Read(old) != State::None)
        return Refuse(T("Journal.busy", "An earlier change is not settled yet; nothing was changed: ") +
                    Describe(old));
    if (!Write(rec))
        return Refuse(T("Journal.cantrecord", "Setup could not record the change before starting it; nothing was changed: ") +
                    Describe(rec));
    // An empty result means the record is written and the steps may start; an Outcome is the
    // refusal to show.
    return std::nullopt;
}


}  // namespace ChangeJournal
