/*
 * Holds the API key registry in memory, checks requests against it and answers the list, create
 * and revoke calls. Load builds the map from the stored setting and refuses it whole if one record
 * is bad. Create and Revoke keep the write lock from their first look at the map until they
 * return, change a copy and pass it to Save, which swaps the pointer once the store has taken the
 * text. Authenticate, Name and List copy what they need under the read lock and work on the copy.
 */
#include "src/server/api_keys.h"

#include <algorithm>
#include <vector>

#include "src/base/clock.h"
#include "src/base/crypto.h"
#include "src/base/hex.h"
#include "src/base/json/parse.h"
#include "src/base/json/record.h"
#include "src/base/json_writer.h"
#include "src/base/strings.h"
#include "src/base/utf8.h"
#include "src/server/audit.h"
#include "src/server/body.h"
#include "src/store/errors.h"
#include "src/store/facets.h"

namespace quorvane::server {

namespace {

namespace json = base::json;

// Save writes these member names and Load reads them back, so they must stay the same for settings
// already stored.
inline constexpr auto kApiKeyRecordJson = json::Record<ApiKeyRecord>(
    "apiKeyRecord", "server.apiKeyRecord", json::Case::kFold,
    json::Field("id", &ApiKeyRecord::id),
    json::Field("name", &ApiKeyRecord::name),
    json::Field("permission", &ApiKeyRecord::permission),
    json::Field("created_at", &ApiKeyRecord::created_at),
    json::Field("expires_at", &ApiKeyRecord::expires_at),
    json::Field("hash", &ApiKeyRecord::hash));

// Members left out of the body keep these defaults, which Create turns into "read" and 90 days; an
// explicit 0 is therefore the same as no value.
struct CreateBody {
  std::string name;
  std::string permission;
  int64_t expires_in_days = 0;
};

inline constexpr auto kCreateBodyJson = json::Record<CreateBody>(
    "createAPIKeyRequest", "server.createAPIKeyRequest", json::Case::kFold,
    json::Field("name", &CreateBody::name),
    json::Field("permission", &CreateBody::permission),
    json::Field("expires_in_days", &CreateBody::expires_in_days));

// The argument serves to pick the overload by type; its value is not used.
constexpr const auto& JsonRecordOf(const CreateBody*) {
  return kCreateBodyJson;
}

constexpr std::string_view kTokenPrefix = "qv_api_";

// The info members in the API's order.
void WriteInfoMembers(base::JsonWriter& w, const ApiKeyInfo& k) {
  w.StringMember("id", k.id);
  w.StringMember("name", k.name);
  w.StringMember("permission", k.permission);
  w.IntMember("created_at", k.created_at);
  w.IntMember("expires_at", k.expires_at);
}

// Go's strings.Fields: the text split at runs of Unicode white space.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  // npos means that no field is open; otherwise this is the byte offset where the open one began.
  size_t start = std::string_view::npos;
  size_t i = 0;
  while (i < s.size()) {
    const base::DecodedRune r = base::DecodeRune(s.substr(i));
    const bool space = base::IsSpace(r.rune) && !(r.rune == base::kRuneError);
    if (space && start != std::string_view::npos) {
      out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += r.width;
  }
  // A field that runs to the end of the text has no white space after it to close it.
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

// A stored SHA-256 digest (64 hexadecimal digits, either case), decoded.
std::optional<std::string> DecodeDigest(std::string_view hex) {
  std::optional<std::string> out = base::HexDecode(hex);
  // Valid hex of another length also decodes, such as 62 digits to 31 bytes, so the size needs its
  // own check.
  if (out && out->size() != 32) return std::nullopt;
  return out;
}

// The map key must equal the record's id because lookups go by the key while replies show the id.
// Equal creation and expiry times are refused.
bool RecordValid(const std::string& key, const ApiKeyRecord& r) {
  return key == r.id && key.size() == 32 && DecodeDigest(r.hash) &&
         (r.permission == "read" || r.permission == "write") &&
         r.created_at < r.expires_at;
}

}  // namespace

constexpr const auto& JsonRecordOf(const ApiKeyRecord*) {
  return kApiKeyRecordJson;
}

base::Result<std::unique_ptr<ApiKeys>> ApiKeys::Load(store::Configuration& st,
                                                     const base::Clock& clock,
                                                     RandomSource random) {
  auto records = std::make_shared<Map>();
  base::Result<std::string> raw = st.Setting(kApiKeysKey);
  // A missing setting means an empty registry; another read error stops the load, so that it is
  // not mistaken for having no keys.
  if (!raw.ok() && !raw.error().Is(store::ErrNotFound)) return raw.error();
  if (raw.ok()) {
    QV_ASSIGN_OR_RETURN(json::Value v, json::Parse(*raw));
    json::Ctx c;
    QV_RETURN_IF_ERROR(
        json::Codec<Map>::Read(c, v, records.get(), /*flags=*/0));
    // JSON null is read without an error but is no registry, while "{}" is a valid empty one.
    // Exactly kMaxApiKeys records still load.
    if (v.is_null() || records->size() > kMaxApiKeys) return ErrApiKeysInvalid;
    for (const auto& entry : *records) {
      if (!RecordValid(entry.first, entry.second)) return ErrApiKeysInvalid;
    }
  }
  return std::unique_ptr<ApiKeys>(
      new ApiKeys(st, clock, std::move(random), std::move(records)));
}

std::optional<BearerToken> ParseBearerToken(std::string_view value) {
  const std::vector<std::string_view> fields = Fields(value);
  if (fields.size() != 2 || !json::EqualFoldASCII(fields[0], "Bearer")) {
    return std::nullopt;
  }
  const std::string_view token = fields[1];
  const std::vector<std::string_view> parts = base::Split(token, '_');
  // A well-formed token has three underscores and so four parts; one more underscore makes five
  // and is refused. Just the lengths are checked here, as wrong characters fail later at the
  // lookup or the digest.
  if (parts.size() != 4 || parts[0] != "qv" || parts[1] != "api" ||
      parts[2].size() != 32 || parts[3].size() != 64) {
    return std::nullopt;
  }
  return BearerToken{token, parts[2]};
}

std::optional<ApiKeyInfo> ApiKeys::Authenticate(
    std::string_view authorization) const {
  const std::optional<BearerToken> bearer = ParseBearerToken(authorization);
  if (!bearer) return std::nullopt;
  const std::string_view token = bearer->token;
  // Copied so that the lock can be released before hashing; a revocation may replace the map in
  // the meantime.
  ApiKeyRecord record;
  {
    base::ReaderLock l(&mu_);
    auto it = records_->find(bearer->id);
    if (it == records_->end()) return std::nullopt;
    record = it->second;
  }
  const int64_t now = base::UnixMillis(clock_.WallNow());
  // The expiry instant itself is already too late: a key is good up to one millisecond before it.
  if (now >= record.expires_at) return std::nullopt;
  const std::optional<std::string> want = DecodeDigest(record.hash);
  if (!want) return std::nullopt;
  // Both sides are raw digest bytes, so the letter case of the stored hex does not matter. The
  // hash covers the whole token, prefix and identity included.
  if (!base::ConstantTimeEqual(base::DigestBytes(base::Digest::kSha256, token),
                               *want)) {
    return std::nullopt;
  }
  return record.Info();
}

std::string ApiKeys::Name(std::string_view id) const {
  base::ReaderLock l(&mu_);
  auto it = records_->find(id);
  return it == records_->end() ? std::string() : it->second.name;
}

void ApiKeys::List(http::Request&, http::Response& w) {
  std::vector<ApiKeyInfo> keys;
  {
    base::ReaderLock l(&mu_);
    keys.reserve(records_->size());
    for (const auto& entry : *records_) keys.push_back(entry.second.Info());
  }
  // Newest first; keys created in the same millisecond stay in the map's order, by identity.
  std::stable_sort(keys.begin(), keys.end(),
                   [](const ApiKeyInfo& a, const ApiKeyInfo& b) {
                     return a.created_at > b.created_at;
                   });
  base::JsonWriter jw;
  jw.BeginArray();
  for (const ApiKeyInfo& k : keys) {
    jw.BeginObject();
    WriteInfoMembers(jw, k);
    jw.EndObject();
  }
  jw.EndArray();
  WriteJsonReply(w, jw.str());
}

bool ApiKeys::Save(http::Response& w, std::shared_ptr<const Map> next) {
  base::JsonWriter jw;
  json::Codec<Map>::Write(jw, *next, 0);
  base::Result<std::string> text = jw.Finish();
  // The store comes before the swap: on failure records_ still points to the old map and no reader
  // sees a key that was not saved. The reply is then already written, so callers just return.
  if (!text.ok() || !store_.SetSetting(kApiKeysKey, *text).ok()) {
    http::WriteError(w, "API Key 保存失败，请稍后重试", 503);
    return false;
  }
  records_ = std::move(next);
  return true;
}

void ApiKeys::Create(http::Request& r, http::Response& w) {
  CreateBody body;
  if (!ReadBody(r, w, &body)) return;
  // Trimmed before counting, so a name of blanks has 0 runes and is refused.
  const std::string name(base::TrimSpace(body.name));
  if (body.permission.empty()) body.permission = "read";
  if (body.expires_in_days == 0) body.expires_in_days = 90;
  const size_t runes = RuneCount(name);
  if (runes < 1 || runes > 128 ||
      (body.permission != "read" && body.permission != "write") ||
      body.expires_in_days < 1 || body.expires_in_days > 365) {
    http::WriteError(
        w, "名称需为 1–128 个字符，权限需为 read/write，有效期需为 1–365 天",
        400);
    return;
  }
  // Held through Save: otherwise two creations could both see 99 keys, or copy the same map and
  // lose one of the new keys.
  base::WriterLock l(&mu_);
  if (records_->size() >= kMaxApiKeys) {
    http::WriteError(w, "最多保存 100 个 API Key，请先撤销不再使用的 Key", 409);
    return;
  }
  const int64_t now = base::UnixMillis(clock_.WallNow());
  base::Result<std::string> id = NewID(random_);
  // Each draw runs only if the one before it succeeded, and an error is passed along, so the check
  // of secret2 covers all three. The two secret halves of 32 characters form the token's 64.
  base::Result<std::string> secret1 =
      id.ok() ? NewID(random_) : base::Result<std::string>(id.error());
  base::Result<std::string> secret2 =
      secret1.ok() ? NewID(random_)
                   : base::Result<std::string>(secret1.error());
  if (!secret2.ok()) {
    http::WriteError(w, "API Key 生成失败，请稍后重试", 500);
    return;
  }
  const std::string token =
      std::string(kTokenPrefix) + *id + "_" + *secret1 + *secret2;
  // The expiry is in milliseconds: 1 day adds 86400000, and the 365-day limit keeps the product
  // far inside int64_t.
  ApiKeyRecord record{*id,
                      name,
                      body.permission,
                      now,
                      now + body.expires_in_days * 24 * 3600 * 1000,
                      Sha256Hex(token)};
  auto next = std::make_shared<Map>(*records_);
  next->emplace(record.id, record);
  if (!Save(w, std::move(next))) return;
  // The identity did not exist when the request arrived, so the audit record gets it here, after
  // the save.
  AuditObject(r, record.id, record.name);
  base::JsonWriter jw;
  jw.BeginObject();
  WriteInfoMembers(jw, record.Info());
  jw.StringMember("token", token);
  jw.EndObject();
  w.WriteHeader(201);
  WriteJsonReply(w, jw.str());
}

void ApiKeys::Revoke(http::Request& r, http::Response& w) {
  base::WriterLock l(&mu_);
  const std::string_view id = r.PathValue("id");
  // Lookup and copy happen under one lock, so the find on the copy below must succeed; erasing
  // end() would be undefined.
  if (records_->find(id) == records_->end()) {
    Fail(w, store::ErrNotFound);
    return;
  }
  auto next = std::make_shared<Map>(*records_);
  next->erase(next->find(id));
  if (!Save(w, std::move(next))) return;
  WriteOk(w);
}

}  // namespace quorvane::server
