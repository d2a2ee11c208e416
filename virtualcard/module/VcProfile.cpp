/*
 * Finds, loads, checks and stores the JSON card profile, and answers lookups on the model built
 * from it. Load resolves the profile path (environment, then registry, then a per-user copy of the
 * installed default), parses the file and calls Build, which turns the "cards" and "slots" members
 * into Card and Slot entries with parsed keys. Save writes the whole document back atomically and
 * records its size and modification time, which ReloadIfChanged compares to pick up edits made
 * from outside. Values that change while the module runs, such as presence, injected failures and
 * the session counter, are read from doc on each lookup, and Trace appends one line per call.
 */
#include "virtualcard/module/VcInternal.h"

#include "platform/Registry.h"

#include <rapidjson/error/en.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace calyx {

namespace {

// Reads the file in 64 KiB chunks until end of file, retrying reads interrupted by signals; error
// gets the path and the system message.
bool ReadWholeFile(const std::string& path, std::string& out, std::string& error) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot open " + path + ": " + strerror(errno);
    return false;
  }
  out.clear();
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = "cannot read " + path + ": " + strerror(errno);
      close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

// Writes the text next to the path and renames it into place (mode 0600).
bool WriteFileAtomic(const std::string& path, const std::string& text) {
  // The pid in the temporary name keeps two processes from writing the same temporary file.
  // Because rename replaces the target in one step, readers see either the old or the new profile,
  // never a partly written one.
  std::string tmp = path + ".tmp." + std::to_string(getpid());
  // O_NOFOLLOW refuses a symbolic link at the temporary name; mode 0600 leaves the file, which
  // holds PIN values, readable only by its owner.
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      unlink(tmp.c_str());
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // fsync before rename puts the contents on disk before they replace the old file. On any failure
  // the temporary file is removed and the target is left as it was.
  if (fsync(fd) != 0 || close(fd) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

// Creates every prefix that ends before a slash, then the whole path, and tolerates ones that
// exist: "/a/b/c" makes "/a", "/a/b" and "/a/b/c". Starting the search at pos + 1 skips a leading
// slash, so no empty prefix is tried.
bool MakeDirs(const std::string& path) {
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// "/x/y" gives "/x", "/x" gives "/" and "y" gives ".".
std::string DirName(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

std::string InstallDirOfModule() {
  Dl_info info{};
  // dladdr on a function of this module yields the path of the shared object that contains it, not
  // that of the host program.
  if (dladdr(reinterpret_cast<void*>(&InstallDirOfModule), &info) == 0 || !info.dli_fname) return "";
  char* real = realpath(info.dli_fname, nullptr);
  std::string path = real ? real : info.dli_fname;
  free(real);
  // Symbolic links are resolved first, so "<dir>/lib/module.so" gives "<dir>" even when reached
  // through a link; if realpath fails, the unresolved name is used.
  return DirName(DirName(path));
}

// The per-user value wins over the machine-wide one; an empty value counts as unset.
std::string ProfileFromRegistry() {
  const std::shared_ptr<platform::RegistryHive> hives[] = {platform::RegistryHive::DefaultUser(),
                                                           platform::RegistryHive::DefaultMachine()};
  for (const auto& hive : hives) {
    std::optional<std::string> value = hive->ReadText(CALYX_REGISTRY_KEY, CALYX_REGISTRY_VALUE_CARD_PROFILE);
    if (value && !value->empty()) return *value;
  }
  return "";
}

// A non-empty environment variable wins, then the registry; those paths are returned unchecked and
// may be relative.
std::string ResolveProfilePath(const std::string& installDir, std::string& error) {
  const char* env = getenv(CALYX_ENV_CARD_PROFILE);
  if (env && *env) return env;
  std::string configured = ProfileFromRegistry();
  if (!configured.empty()) return configured;

  std::string dataHome;
  const char* xdg = getenv("XDG_DATA_HOME");
  const char* home = getenv("HOME");
  // Only absolute values count: a relative XDG_DATA_HOME is ignored in favour of HOME.
  if (xdg && *xdg == '/') {
    dataHome = xdg;
  } else if (home && *home == '/') {
    dataHome = std::string(home) + "/.local/share";
  } else {
    error = "neither " CALYX_ENV_CARD_PROFILE " nor a home folder is set";
    return "";
  }
  std::string dir = dataHome + "/Quillon GmbH/calyx Client";
  std::string path = dir + "/card.json";
  struct stat st{};
  // An existing per-user profile is used as it is. The installed default is copied only the first
  // time, so later edits and saved counters are kept.
  if (stat(path.c_str(), &st) == 0) return path;

  std::string source = installDir + "/data/virtualcard/default.json";
  std::string text;
  if (!ReadWholeFile(source, text, error)) return "";
  // MakeDirs creates the missing folders with mode 0700.
  if (!MakeDirs(dir) || !WriteFileAtomic(path, text)) {
    error = "cannot create " + path + ": " + strerror(errno);
    return "";
  }
  return path;
}

// Must succeed before the other members are used, because it sets the path that Save and
// ReloadIfChanged rely on.
CK_RV Module::Load(std::string& error) {
  if (m_installDir.empty()) m_installDir = InstallDirOfModule();
  const char* traceEnv = getenv(CALYX_ENV_CARD_TRACE);
  // A trace path from the environment takes precedence over the profile's "trace" member.
  m_tracePath = traceEnv && *traceEnv ? traceEnv : "";
  m_path = ResolveProfilePath(m_installDir, error);
  if (m_path.empty()) return CKR_GENERAL_ERROR;
  std::string text;
  if (!ReadWholeFile(m_path, text, error)) return CKR_GENERAL_ERROR;
  struct stat st{};
  // Size and modification time are recorded for ReloadIfChanged.
  if (stat(m_path.c_str(), &st) == 0) {
    m_mtime = st.st_mtim;
    m_size = st.st_size;
  }
  doc.SetObject();
  rapidjson::ParseResult ok = doc.Parse(text.c_str(), text.size());
  // A root that is not an object, such as an array, is also rejected. The document is reset to an
  // empty object so that later lookups find nothing instead of reading a half-parsed tree.
  if (!ok || !doc.IsObject()) {
    error = m_path + ": not a JSON object";
    if (!ok) error += std::string(" (") + rapidjson::GetParseError_En(ok.Code()) + " at " +
                      std::to_string(ok.Offset()) + ")";
    doc.SetObject();
    return CKR_GENERAL_ERROR;
  }
  if (m_tracePath.empty()) {
    m_tracePath = JStr(doc, "trace");
    // A relative trace path is taken relative to the profile's folder, not to the working folder.
    if (!m_tracePath.empty() && m_tracePath[0] != '/') m_tracePath = DirName(m_path) + "/" + m_tracePath;
  }
  return Build(error);
}

// Rebuilds slots and cards from scratch. The first bad entry stops the build with the reason in
// error, and the model stays partly built.
CK_RV Module::Build(std::string& error) {
  slots.clear();
  cards.clear();
  auto& a = doc.GetAllocator();
  // Members the module writes later exist from the start, so that the card
  // objects never move while the module runs.
  if (!doc.HasMember("state")) doc.AddMember("state", rapidjson::Value(rapidjson::kObjectType), a);
  // A "state" member of another type is replaced by an empty object.
  if (!doc["state"].IsObject()) doc["state"].SetObject();

  if (const rapidjson::Value* cs = JMember(doc, "cards"); cs && cs->IsObject()) {
    for (auto it = cs->MemberBegin(); it != cs->MemberEnd(); ++it) {
      Card card;
      card.name = it->name.GetString();
      const rapidjson::Value& cj = it->value;
      if (!cj.IsObject()) {
        error = "card " + card.name + " is not an object";
        return CKR_GENERAL_ERROR;
      }
      // Any other "labelMatch" value, or none, means exact label matching.
      card.labelContains = JStr(cj, "labelMatch") == "contains";
      if (const rapidjson::Value* objs = JMember(cj, "objects"); objs && objs->IsArray()) {
        for (const auto& oj : objs->GetArray()) {
          CardObject o;
          std::string cls = JStr(oj, "class");
          o.label = JStr(oj, "label");
          o.pin = JStr(oj, "pin");
          // An id that is missing or not valid hex leaves the id empty rather than failing.
          auto id = FromHex(JStr(oj, "id"));
          if (id) o.id = *id;
          if (oj.HasMember("der")) {
            auto v = FromBase64(JStr(oj, "der"));
            if (!v) {
              error = "card " + card.name + ", object " + o.label + ": \"der\" is no Base64";
              return CKR_GENERAL_ERROR;
            }
            o.value = *v;
          }
          // A private key must carry a PEM key that loads. The key is parsed once here and kept
          // for every later signature.
          if (cls == "privateKey") {
            o.objectClass = CKO_PRIVATE_KEY;
            o.key = LoadPrivateKeyPem(JStr(oj, "keyPem"));
            if (!o.key) {
              error = "card " + card.name + ", key " + o.label + ": no usable \"keyPem\"";
              return CKR_GENERAL_ERROR;
            }
            o.ec = IsEcKey(o.key.get());
          } else if (cls == "certificate") {
            o.objectClass = CKO_CERTIFICATE;
          } else if (cls == "data") {
            o.objectClass = CKO_DATA;
          } else {
            error = "card " + card.name + ", object " + o.label + ": unknown class \"" + cls + "\"";
            return CKR_GENERAL_ERROR;
          }
          card.objects.push_back(std::move(o));
        }
      }
      cards.emplace(card.name, std::move(card));
    }
  }

  if (const rapidjson::Value* ss = JMember(doc, "slots"); ss && ss->IsArray()) {
    CK_SLOT_ID nextId = 1;
    for (const auto& sj : ss->GetArray()) {
      Slot s;
      // An id is optional and defaults to one above the previous slot's: ids 5, none, none give 5,
      // 6, 7, and a first slot without an id gets 1.
      s.id = static_cast<CK_SLOT_ID>(JInt(sj, "id", static_cast<int64_t>(nextId)));
      nextId = s.id + 1;
      s.description = JStr(sj, "description", "calyx virtual reader " + std::to_string(s.id));
      s.removable = JBool(sj, "removable", true);
      s.cardName = JStr(sj, "card");
      // A slot may be empty, but a card it names must exist in "cards".
      if (!s.cardName.empty() && !cards.count(s.cardName)) {
        error = "slot " + std::to_string(s.id) + " names the unknown card " + s.cardName;
        return CKR_GENERAL_ERROR;
      }
      for (const Slot& other : slots) {
        if (other.id == s.id) {
          error = "slot id " + std::to_string(s.id) + " appears twice";
          return CKR_GENERAL_ERROR;
        }
      }
      slots.push_back(s);
    }
  }
  return CKR_OK;
}

// Serializes the whole document with two-space indentation and a final newline.
bool Module::Save() {
  rapidjson::StringBuffer buffer;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
  writer.SetIndent(' ', 2);
  doc.Accept(writer);
  std::string text(buffer.GetString(), buffer.GetSize());
  text.push_back('\n');
  if (!WriteFileAtomic(m_path, text)) return false;
  struct stat st{};
  // Recording the new size and time keeps ReloadIfChanged from treating this module's own write as
  // an outside change.
  if (stat(m_path.c_str(), &st) == 0) {
    m_mtime = st.st_mtim;
    m_size = st.st_size;
  }
  return true;
}

// Any difference in size or in nanosecond modification time triggers a full load into a separate
// module. A missing file or a failed load keeps the current state.
void Module::ReloadIfChanged() {
  struct stat st{};
  if (stat(m_path.c_str(), &st) != 0) return;
  if (st.st_size == m_size && st.st_mtim.tv_sec == m_mtime.tv_sec && st.st_mtim.tv_nsec == m_mtime.tv_nsec) return;
  Module fresh;
  fresh.m_installDir = m_installDir;
  std::string error;
  if (fresh.Load(error) != CKR_OK) return;  // keep the last good state
  // Only the document, cards, slots, paths and file stamps are swapped. Sessions stay, and
  // SessionCard looks up their slot again by id on each use.
  doc.Swap(fresh.doc);
  slots.swap(fresh.slots);
  cards.swap(fresh.cards);
  m_path = fresh.m_path;
  m_tracePath = fresh.m_tracePath;
  m_mtime = fresh.m_mtime;
  m_size = fresh.m_size;
}

// When the card's "fail" object has an entry for the function, that entry decides the result;
// otherwise the module-wide "fail" object is consulted. An entry that ParseRv cannot read gives
// nullopt.
std::optional<CK_RV> Module::InjectedFailure(const char* function, const Card* card) const {
  if (card) {
    if (const rapidjson::Value* f = JMember(CardJson(*card), "fail")) {
      if (const rapidjson::Value* v = JMember(*f, function)) return ParseRv(*v);
    }
  }
  if (const rapidjson::Value* f = JMember(doc, "fail")) {
    if (const rapidjson::Value* v = JMember(*f, function)) return ParseRv(*v);
  }
  return std::nullopt;
}

// The card must be one Build made from the current document, since its member is looked up by
// name.
rapidjson::Value& Module::CardJson(const Card& card) { return doc["cards"][card.name.c_str()]; }

const rapidjson::Value& Module::CardJson(const Card& card) const { return doc["cards"][card.name.c_str()]; }

Slot* Module::FindSlot(CK_SLOT_ID id) {
  for (Slot& s : slots) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

Card* Module::CardOf(const Slot& slot) {
  if (slot.cardName.empty()) return nullptr;
  auto it = cards.find(slot.cardName);
  return it == cards.end() ? nullptr : &it->second;
}

// A card counts as present unless its "present" member is false.
bool Module::CardPresent(const Card& card) const { return JBool(CardJson(card), "present", true); }

Session* Module::FindSession(CK_SESSION_HANDLE handle) {
  auto it = sessions.find(handle);
  return it == sessions.end() ? nullptr : &it->second;
}

// An unknown handle gives CKR_SESSION_HANDLE_INVALID. An empty slot, a slot that no longer exists
// or an absent card all give CKR_DEVICE_REMOVED.
CK_RV Module::SessionCard(CK_SESSION_HANDLE handle, Session*& session, Card*& card) {
  session = FindSession(handle);
  if (!session) return CKR_SESSION_HANDLE_INVALID;
  Slot* slot = FindSlot(session->slot);
  card = slot ? CardOf(*slot) : nullptr;
  if (!card || !CardPresent(*card)) return CKR_DEVICE_REMOVED;
  return CKR_OK;
}

CK_SESSION_HANDLE Module::NextSessionHandle() {
  // Handles are never reused, not even across loads of the module: callers
  // may hold on to a stale handle and must then see it as invalid.
  rapidjson::Value& state = doc["state"];
  int64_t next = JInt(state, "nextSession", 1);
  // A missing, zero or negative stored value restarts the handles at 1, so 0 is never handed out.
  if (next < 1) next = 1;
  JSetInt(state, "nextSession", next + 1, doc.GetAllocator());
  Save();
  return static_cast<CK_SESSION_HANDLE>(next);
}

// Does nothing without a trace path. Each call opens, appends and closes, so the file may be moved
// or removed between calls. O_APPEND puts every line at the current end even when several
// processes write to the file, and pid plus this module's seq number tell their lines apart.
void Module::Trace(const char* function, CK_RV rv, const std::string& fields) {
  if (m_tracePath.empty()) return;
  // fields is inserted as given, so callers pass JSON-escaped text, as NextAnswer does.
  std::string line = "{\"pid\":" + std::to_string(getpid()) + ",\"seq\":" + std::to_string(++m_traceSeq) +
                     ",\"fn\":\"" + function + "\",\"rv\":" + std::to_string(rv) + ",\"rvName\":\"" +
                     RvName(rv) + "\"";
  if (!fields.empty()) line += "," + fields;
  line += "}\n";
  int fd = open(m_tracePath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t n = write(fd, line.data(), line.size());
  (void)n;
  close(fd);
}

}  // namespace calyx
