/*
 * Holds the operator's planted faults behind one mutex and turns them, one request at a time, into
 * a Decision for the server. The setters and Apply write the plan, OnRequest reads and spends it,
 * Clear empties it and ToJSON reports what is left. Two countdowns count request frames of every
 * type. Four maps hold per-type faults keyed by the request type as an int, with -1 standing for
 * stalls and empty frames meant for every type. A fault with a negative remaining count is never
 * spent and stays until cleared or replaced; one whose count reaches zero is erased.
 */
#include "tools/refserver/faults.hpp"

#include "base/format.hpp"

namespace ridover::refserver {

namespace {
// Map key for stalls and empty-frame faults planted without a request type. OnRequest falls back
// to it when no fault is planted for the request's own type, and ToJSON leaves "request" out for
// it.
constexpr int kEveryType = -1;

// Takes one use of a counted entry; erases it when used up.
template <class Map>
void consume(Map& m, typename Map::iterator it) {
  // A negative count is left untouched, so the entry lasts until cleared. A positive one is spent
  // and the entry erased on its last use: remaining 2 survives one call and is erased by the next.
  // The setters erase rather than store a zero count.
  if (it->second.remaining > 0 && --it->second.remaining == 0) m.erase(it);
}
}  // namespace

// Only the countdown is kept: N becomes the number of OnRequest calls left, and the N-th of them
// drops. Negative values clamp to 0, which turns the fault off just as 0 does.
void FaultPlan::DropAfterFrames(int64_t frames) {
  std::lock_guard lock(mu_);
  dropCountdown_ = frames > 0 ? frames : 0;
}

// Same countdown scheme as DropAfterFrames, kept separately. OnRequest ticks it only on requests
// where the drop countdown did not fire.
void FaultPlan::GarbageLengthAfterFrames(int64_t frames) {
  std::lock_guard lock(mu_);
  garbageCountdown_ = frames > 0 ? frames : 0;
}

// A repeated call replaces the earlier count rather than adding to it; times 0 removes the fault.
void FaultPlan::Drop(protocol::RequestType request, int64_t times) {
  std::lock_guard lock(mu_);
  if (times == 0)
    drops_.erase(request);
  else
    drops_[request] = {times};
}

// Replaces any override already planted for request, its response type included; times 0 removes
// it.
void FaultPlan::Override(protocol::RequestType request, protocol::ResponseType response, int64_t times) {
  std::lock_guard lock(mu_);
  if (times == 0)
    overrides_.erase(request);
  else
    overrides_[request] = {response, times};
}

// Both times 0 and a non-positive delay remove the fault, so a 0 ms stall is never stored. A typed
// stall and an every-type stall can sit side by side under different keys.
void FaultPlan::Stall(std::optional<protocol::RequestType> request, std::chrono::milliseconds delay, int64_t times) {
  std::lock_guard lock(mu_);
  int key = request ? static_cast<int>(*request) : kEveryType;
  if (times == 0 || delay.count() <= 0)
    stalls_.erase(key);
  else
    stalls_[key] = {delay, times};
}

// As with Stall: times 0 or a count at or below zero removes the fault for that key instead of
// storing it.
void FaultPlan::EmptyFrames(std::optional<protocol::RequestType> request, int64_t count, int64_t times) {
  std::lock_guard lock(mu_);
  int key = request ? static_cast<int>(*request) : kEveryType;
  if (times == 0 || count <= 0)
    empties_.erase(key);
  else
    empties_[key] = {count, times};
}

// Resets both countdowns and empties every map, so no fault of any kind stays planted.
void FaultPlan::Clear() {
  std::lock_guard lock(mu_);
  dropCountdown_ = 0;
  garbageCountdown_ = 0;
  drops_.clear();
  overrides_.clear();
  stalls_.clear();
  empties_.clear();
}

// Checks faults in a fixed order. The drop countdown ticks on every call, and the garbage
// countdown ticks only when the drop countdown did not fire. Example with dropAfter 2 and
// garbageAfter 2: the first request ticks both to 1, the second drops with garbage still at 1, and
// the third gets the garbage length. Stall, empty frames and override do not exclude each other,
// so one request can get all three.
FaultPlan::Decision FaultPlan::OnRequest(protocol::RequestType t) {
  std::lock_guard lock(mu_);
  Decision d;
  if (dropCountdown_ > 0 && --dropCountdown_ == 0) {
    d.drop = true;
    return d;
  }
  if (garbageCountdown_ > 0 && --garbageCountdown_ == 0) {
    d.garbageLength = true;
    return d;
  }
  // A per-type drop is spent only when neither countdown fired. It ends the decision, so stalls,
  // empty frames and overrides that would apply stay unspent for a later request.
  if (auto it = drops_.find(t); it != drops_.end()) {
    consume(drops_, it);
    d.drop = true;
    return d;
  }
  // A fault planted for this request type wins over one planted for every type.
  auto planted = [t](auto& faults) {
    auto it = faults.find(t);
    return it != faults.end() ? it : faults.find(kEveryType);
  };
  // Only the one fault found is spent: when a typed stall applies, the every-type stall keeps its
  // count.
  if (auto it = planted(stalls_); it != stalls_.end()) {
    d.stall = it->second.delay;
    consume(stalls_, it);
  }
  if (auto it = planted(empties_); it != empties_.end()) {
    d.emptyFrames = it->second.count;
    consume(empties_, it);
  }
  // Overrides have no every-type entry; only the request's own type is looked up.
  if (auto it = overrides_.find(t); it != overrides_.end()) {
    d.answer = it->second.response;
    consume(overrides_, it);
  }
  return d;
}

// Merges into the current plan rather than replacing it, so faults not named in j stay. Within one
// list, a later entry for the same key replaces an earlier one because the setters assign into the
// maps.
Error FaultPlan::Apply(const nlohmann::json& j) {
  if (!j.is_object()) return Error::New("faults: expected a JSON object");
  // Everything is checked before anything changes, so a bad plan plants nothing.
  std::optional<int64_t> drop;
  std::vector<std::pair<protocol::RequestType, int64_t>> drops;
  std::vector<std::tuple<protocol::RequestType, protocol::ResponseType, int64_t>> overrides;
  std::vector<std::tuple<std::optional<protocol::RequestType>, std::chrono::milliseconds, int64_t>> stalls;
  std::vector<std::tuple<std::optional<protocol::RequestType>, int64_t, int64_t>> empties;
  // An absent "times" gives -1 for every kind, drops included, so such a fault lasts until
  // cleared. A non-integer is an error. 0 is accepted and later removes the matching fault.
  auto times = [](const nlohmann::json& e) -> Result<int64_t> {
    if (!e.contains("times")) return int64_t{-1};
    if (!e["times"].is_number_integer()) return Fail(Error::New("faults: \"times\" must be an integer"));
    return e["times"].get<int64_t>();
  };
  // A fault limited to one request type, or to any when "request" is absent.
  auto optionalRequest = [](const nlohmann::json& e) -> Result<std::optional<protocol::RequestType>> {
    if (!e.contains("request")) return std::optional<protocol::RequestType>();
    auto r = protocol::RequestTypeFromJSON(e["request"]);
    if (!r) return Fail(NewError("faults: request: %v", r.error()));
    return std::optional<protocol::RequestType>(*r);
  };
  // A negative value passes here and is clamped to 0 by the setter, turning the countdown off.
  if (j.contains("dropAfterFrames")) {
    if (!j["dropAfterFrames"].is_number_integer()) return Error::New("faults: \"dropAfterFrames\" must be an integer");
    drop = j["dropAfterFrames"].get<int64_t>();
  }
  std::optional<int64_t> garbage;
  if (j.contains("garbageLengthAfterFrames")) {
    if (!j["garbageLengthAfterFrames"].is_number_integer())
      return Error::New("faults: \"garbageLengthAfterFrames\" must be an integer");
    garbage = j["garbageLengthAfterFrames"].get<int64_t>();
  }
  if (j.contains("drop")) {
    if (!j["drop"].is_array()) return Error::New("faults: \"drop\" must be a list");
    for (const auto& e : j["drop"]) {
      if (!e.is_object() || !e.contains("request")) return Error::New("faults: a drop needs \"request\"");
      auto req = protocol::RequestTypeFromJSON(e["request"]);
      if (!req) return NewError("faults: request: %v", req.error());
      auto n = times(e);
      if (!n) return n.error();
      drops.emplace_back(*req, *n);
    }
  }
  if (j.contains("override")) {
    if (!j["override"].is_array()) return Error::New("faults: \"override\" must be a list");
    for (const auto& e : j["override"]) {
      if (!e.is_object() || !e.contains("request") || !e.contains("response"))
        return Error::New("faults: an override needs \"request\" and \"response\"");
      auto req = protocol::RequestTypeFromJSON(e["request"]);
      if (!req) return NewError("faults: request: %v", req.error());
      auto res = protocol::ResponseTypeFromJSON(e["response"]);
      if (!res) return NewError("faults: response: %v", res.error());
      auto n = times(e);
      if (!n) return n.error();
      overrides.emplace_back(*req, *res, *n);
    }
  }
  if (j.contains("stall")) {
    if (!j["stall"].is_array()) return Error::New("faults: \"stall\" must be a list");
    for (const auto& e : j["stall"]) {
      // Only the presence and integer type of "ms" are checked. A zero or negative value reaches
      // Stall, which then removes any stall planted under that key.
      if (!e.is_object() || !e.contains("ms") || !e["ms"].is_number_integer())
        return Error::New("faults: a stall needs \"ms\"");
      auto req = optionalRequest(e);
      if (!req) return req.error();
      auto n = times(e);
      if (!n) return n.error();
      stalls.emplace_back(*req, std::chrono::milliseconds(e["ms"].get<int64_t>()), *n);
    }
  }
  if (j.contains("emptyFrames")) {
    if (!j["emptyFrames"].is_array()) return Error::New("faults: \"emptyFrames\" must be a list");
    for (const auto& e : j["emptyFrames"]) {
      // A count at or below zero reaches EmptyFrames, which removes the fault under that key
      // rather than storing it.
      if (!e.is_object() || !e.contains("count") || !e["count"].is_number_integer())
        return Error::New("faults: an emptyFrames entry needs \"count\"");
      auto req = optionalRequest(e);
      if (!req) return req.error();
      auto n = times(e);
      if (!n) return n.error();
      empties.emplace_back(*req, e["count"].get<int64_t>(), *n);
    }
  }
  // Only now does the plan change, with each setter taking the lock on its own. A countdown is set
  // only when its key was present in j.
  if (drop) DropAfterFrames(*drop);
  if (garbage) GarbageLengthAfterFrames(*garbage);
  for (const auto& [req, n] : drops) Drop(req, n);
  for (const auto& [req, count, n] : empties) EmptyFrames(req, count, n);
  for (const auto& [req, res, n] : overrides) Override(req, res, n);
  for (const auto& [req, ms, n] : stalls) Stall(req, ms, n);
  return {};
}

// Reports the plan as it stands. The countdowns show frames still to go, 0 when off, and "times"
// shows the remaining count, negative for a fault that lasts until cleared. Entries come out in
// ascending key order, as std::map keeps them.
nlohmann::json FaultPlan::ToJSON() const {
  std::lock_guard lock(mu_);
  nlohmann::json j = {{"dropAfterFrames", dropCountdown_},
                      {"garbageLengthAfterFrames", garbageCountdown_},
                      {"drop", nlohmann::json::array()},
                      {"override", nlohmann::json::array()},
                      {"stall", nlohmann::json::array()},
                      {"emptyFrames", nlohmann::json::array()}};
  for (const auto& [req, d] : drops_)
    j["drop"].push_back({{"request", FormatValue(static_cast<protocol::RequestType>(req))}, {"times", d.remaining}});
  for (const auto& [req, o] : overrides_)
    j["override"].push_back({{"request", FormatValue(static_cast<protocol::RequestType>(req))},
                             {"response", FormatValue(o.response)},
                             {"times", o.remaining}});
  for (const auto& [req, s] : stalls_) {
    nlohmann::json e = {{"ms", s.delay.count()}, {"times", s.remaining}};
    if (req != kEveryType) e["request"] = FormatValue(static_cast<protocol::RequestType>(req));
    j["stall"].push_back(e);
  }
  for (const auto& [req, s] : empties_) {
    nlohmann::json e = {{"count", s.count}, {"times", s.remaining}};
    if (req != kEveryType) e["request"] = FormatValue(static_cast<protocol::RequestType>(req));
    j["emptyFrames"].push_back(e);
  }
  return j;
}

}  // namespace ridover::refserver
