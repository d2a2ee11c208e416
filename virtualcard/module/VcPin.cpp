// PIN prompts and PIN state. No PIN ever leaves the module: the trace records
// only which prompt was answered how.
#include "virtualcard/module/VcInternal.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// The process environment, handed unchanged to the prompt program by posix_spawn.
extern char** environ;

namespace calyx {

namespace {

// Purpose word passed to the prompt program as --purpose and written to the trace.
const char* PurposeName(PinPurpose p) {
  switch (p) {
    case PinPurpose::Sign: return "sign";
    case PinPurpose::Change: return "change";
    case PinPurpose::Activate: return "activate";
    case PinPurpose::Unblock: return "unblock";
  }
  return "";
}

// Only this word reaches the trace, so the answer kind is recorded but never a typed PIN.
const char* AnswerName(PinAnswer::Kind k) {
  switch (k) {
    case PinAnswer::Ok: return "ok";
    case PinAnswer::Wrong: return "wrong";
    case PinAnswer::Cancel: return "cancel";
    case PinAnswer::Fail: return "fail";
    case PinAnswer::Typed: return "typed";
  }
  return "";
}

// Accepts a bare word or an object whose "answer" holds the word; a "pin" member makes it Typed
// whatever the word says. An empty or missing word means Ok and any unknown word means Fail, so
// {"answer":"oops"} gives Fail and a bare number gives Ok. Only objects can carry "newPin".
PinAnswer AnswerFromJson(const rapidjson::Value& v) {
  PinAnswer a;
  std::string word = v.IsString() ? v.GetString() : JStr(v, "answer");
  if (v.IsObject() && v.HasMember("pin")) {
    a.kind = PinAnswer::Typed;
    a.pin = JStr(v, "pin");
  } else if (word == "wrong") {
    a.kind = PinAnswer::Wrong;
  } else if (word == "cancel") {
    a.kind = PinAnswer::Cancel;
  } else if (word == "ok" || word.empty()) {
    a.kind = PinAnswer::Ok;
  } else {
    a.kind = PinAnswer::Fail;
  }
  if (v.IsObject()) a.newPin = JStr(v, "newPin");
  return a;
}

// Runs the prompt program with an argument vector (no shell) and reads its
// answer: exit 0 with lines "PIN=..." and "NEW=...", exit 1 for cancel.
PinAnswer RunPromptProgram(const std::string& program, const std::vector<std::string>& args) {
  PinAnswer fail;
  fail.kind = PinAnswer::Fail;
  // A relative path is emptied by NextAnswer, so it also ends here as Fail.
  if (program.empty()) return fail;
  int pipeFd[2];
  // Close-on-exec keeps both pipe ends out of the child, except the write end that dup2 installs
  // as its standard output.
  if (pipe2(pipeFd, O_CLOEXEC) != 0) return fail;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFd[1], STDOUT_FILENO);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn takes the path as given, with no PATH search; a nonzero result means the child
  // never started.
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its copy of the write end, otherwise read would never see end of file
  // after the child exits.
  close(pipeFd[1]);
  if (rc != 0) {
    close(pipeFd[0]);
    return fail;
  }
  std::string out;
  char buf[512];
  for (;;) {
    ssize_t n = read(pipeFd[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Reading goes on past the cap so the child never blocks on a full pipe; only about the first
    // 4 KiB is kept.
    if (out.size() < 4096) out.append(buf, static_cast<size_t>(n));
  }
  close(pipeFd[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal counts as Fail, exit code 1 as Cancel, and any other nonzero code as
  // Fail.
  if (!WIFEXITED(status)) return fail;
  if (WEXITSTATUS(status) == 1) {
    PinAnswer c;
    c.kind = PinAnswer::Cancel;
    return c;
  }
  if (WEXITSTATUS(status) != 0) return fail;
  PinAnswer typed;
  typed.kind = PinAnswer::Typed;
  size_t pos = 0;
  // Scans every line; a later PIN= or NEW= line replaces an earlier one, and a last line without a
  // newline is still read. Other lines are ignored, so exit 0 with no PIN= line yields Typed with
  // an empty PIN.
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(pos, end - pos);
    if (line.rfind("PIN=", 0) == 0) typed.pin = line.substr(4);
    if (line.rfind("NEW=", 0) == 0) typed.newPin = line.substr(4);
    pos = end + 1;
  }
  // Blanks the captured text before the string is freed.
  std::fill(out.begin(), out.end(), '\0');
  return typed;
}

// An empty string does not count as all digits; PinOperation only checks this when a new PIN was
// given.
bool AllDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

// Null when the card has no "pins" object or the named entry is missing or not an object. The
// pointer points into doc, so callers look it up again after anything that may change the
// document.
rapidjson::Value* Module::PinOf(Card& card, const std::string& pinName) {
  rapidjson::Value& cj = CardJson(card);
  auto pins = cj.FindMember("pins");
  if (pins == cj.MemberEnd() || !pins->value.IsObject()) return nullptr;
  auto it = pins->value.FindMember(pinName.c_str());
  if (it == pins->value.MemberEnd() || !it->value.IsObject()) return nullptr;
  return &it->value;
}

// "prompt" defaults to "scripted": answers come from the profile's "answers" queue, then from
// "defaultAnswer", and otherwise a default-constructed Ok. With "program", an external program is
// asked instead.
PinAnswer Module::NextAnswer(Card& card, const std::string& pinName, PinPurpose purpose) {
  PinAnswer answer;
  if (JStr(doc, "prompt", "scripted") == "program") {
    std::string program = JStr(doc, "promptProgram");
    if (program.empty()) program = InstallDirOfModule() + "/bin/calyx-pin-prompt";
    // Only an absolute path is run; a relative one is emptied, and RunPromptProgram then returns
    // Fail.
    if (program[0] != '/') program.clear();  // never resolved against the working folder
    rapidjson::Value* pin = PinOf(card, pinName);
    std::vector<std::string> args = {"--purpose", PurposeName(purpose), "--pin-name",
                                     pin ? JStr(*pin, "name", pinName) : pinName, "--card",
                                     JStr(CardJson(card), "label")};
    // The expected length is passed only when the profile sets a positive one.
    if (pin && JInt(*pin, "length", 0) > 0) {
      args.push_back("--length");
      args.push_back(std::to_string(JInt(*pin, "length", 0)));
    }
    answer = RunPromptProgram(program, args);
  } else {
    auto it = doc.FindMember("answers");
    if (it != doc.MemberEnd() && it->value.IsArray() && !it->value.Empty()) {
      answer = AnswerFromJson(it->value[0]);
      // Removes the consumed head so the next prompt takes the following answer.
      it->value.Erase(it->value.Begin());
      Save();  // the answer is used up also when the module is unloaded next
    } else if (const rapidjson::Value* d = JMember(doc, "defaultAnswer")) {
      answer = AnswerFromJson(*d);
    }
  }
  // The trace line names card, PIN, purpose and answer kind, never the secret.
  Trace("prompt", CKR_OK,
        std::string("\"card\":\"") + JsonEscape(card.name) + "\",\"pin\":\"" + JsonEscape(pinName) +
            "\",\"purpose\":\"" + PurposeName(purpose) + "\",\"answer\":\"" + AnswerName(answer.kind) + "\"");
  return answer;
}

namespace {

// Compares the entered secret with the stored one and counts a failure
// against the given counter. Returns CKR_OK on a match.
CK_RV CheckSecret(rapidjson::Value& pin, const PinAnswer& answer, const char* secretField, const char* counterField,
                  const char* maxField, int64_t defaultMax, const char* stateField,
                  rapidjson::Document::AllocatorType& a) {
  // An Ok answer matches without comparing anything; a Typed one must equal the stored secret
  // exactly.
  bool match = answer.kind == PinAnswer::Ok ||
               (answer.kind == PinAnswer::Typed && answer.pin == JStr(pin, secretField));
  int64_t max = JInt(pin, maxField, defaultMax);
  if (match) {
    // A match resets the counter to its maximum; the caller supplies the default maximum.
    JSetInt(pin, counterField, max, a);
    return CKR_OK;
  }
  // A missing counter starts at the maximum. With maxRetries 3, wrong answers take retries from 3
  // to 2 to 1 (CKR_PIN_INCORRECT); the third sets 0, marks the state "blocked" and returns
  // CKR_PIN_LOCKED.
  int64_t left = JInt(pin, counterField, max) - 1;
  if (left <= 0) {
    JSetInt(pin, counterField, 0, a);
    JSetStr(pin, stateField, "blocked", a);
    return CKR_PIN_LOCKED;
  }
  JSetInt(pin, counterField, left, a);
  return CKR_PIN_INCORRECT;
}

}  // namespace

CK_RV Module::VerifyForSign(Card& card, const std::string& pinName) {
  // Objects without a PIN name, or naming a PIN the card does not define, need no prompt.
  if (pinName.empty()) return CKR_OK;
  rapidjson::Value* pin = PinOf(card, pinName);
  if (!pin) return CKR_OK;
  std::string state = JStr(*pin, "state", "active");
  // A blocked PIN, or one still in transport state, is refused before any prompt, so no scripted
  // answer is used up.
  if (state == "blocked") return CKR_PIN_LOCKED;
  if (state == "transport") return CKR_USER_PIN_NOT_INITIALIZED;
  PinAnswer answer = NextAnswer(card, pinName, PinPurpose::Sign);
  if (answer.kind == PinAnswer::Cancel) return CKR_FUNCTION_CANCELED;
  if (answer.kind == PinAnswer::Fail) return CKR_FUNCTION_FAILED;
  // Looked up again because NextAnswer may have changed and saved the document.
  pin = PinOf(card, pinName);
  CK_RV rv = CheckSecret(*pin, answer, "value", "retries", "maxRetries", 3, "state", doc.GetAllocator());
  // A retry counter that cannot be stored would allow endless guessing.
  if (!Save()) return CKR_DEVICE_MEMORY;
  return rv;
}

// Serves activation, change and unblock. Except for unblock, the purpose is chosen from the PIN
// state, not by the caller.
CK_RV Module::PinOperation(Card& card, const std::string& pinName, PinPurpose purpose, bool softwarePin) {
  rapidjson::Value* pin = PinOf(card, pinName);
  if (!pin) return CKR_FUNCTION_NOT_SUPPORTED;
  // A software PIN entry is refused when the card's "softwarePinEntry" is false; it defaults to
  // true.
  if (softwarePin && !JBool(CardJson(card), "softwarePinEntry", true)) return CKR_FUNCTION_FAILED;
  std::string state = JStr(*pin, "state", "active");
  if (purpose == PinPurpose::Unblock) {
    // Unblock depends only on the PUK state, so it works while the PIN itself is blocked.
    if (JStr(*pin, "pukState", "active") == "blocked") return CKR_PIN_LOCKED;
  } else {
    if (state == "blocked") return CKR_PIN_LOCKED;
    // The same attribute activates a PIN in transport state and changes an active one.
    purpose = state == "transport" ? PinPurpose::Activate : PinPurpose::Change;
  }
  PinAnswer answer = NextAnswer(card, pinName, purpose);
  if (answer.kind == PinAnswer::Cancel) return CKR_FUNCTION_CANCELED;
  if (answer.kind == PinAnswer::Fail) return CKR_FUNCTION_FAILED;
  pin = PinOf(card, pinName);
  auto& a = doc.GetAllocator();
  CK_RV rv = CKR_OK;
  // Each purpose checks a different secret. The transport PIN and the PIN share "retries", while
  // the PUK has its own "pukRetries" with a default maximum of 10. Sign cannot arrive here because
  // it was replaced above.
  switch (purpose) {
    case PinPurpose::Activate:
      rv = CheckSecret(*pin, answer, "transport", "retries", "maxRetries", 3, "state", a);
      break;
    case PinPurpose::Change:
      rv = CheckSecret(*pin, answer, "value", "retries", "maxRetries", 3, "state", a);
      break;
    case PinPurpose::Unblock:
      rv = CheckSecret(*pin, answer, "puk", "pukRetries", "maxPukRetries", 10, "pukState", a);
      break;
    case PinPurpose::Sign:
      break;
  }
  if (rv == CKR_OK) {
    // An empty new PIN keeps the stored value, which is then written back unchecked.
    std::string newPin = answer.newPin.empty() ? JStr(*pin, "value") : answer.newPin;
    int64_t length = JInt(*pin, "length", 0);
    // A given new PIN must be all digits and, when "length" is positive, exactly that long. With
    // length 6, "12345" gives CKR_PIN_LEN_RANGE and the PIN keeps its value, though the counter
    // reset done by CheckSecret remains.
    if (!answer.newPin.empty() &&
        (!AllDigits(newPin) || (length > 0 && static_cast<int64_t>(newPin.size()) != length))) {
      rv = CKR_PIN_LEN_RANGE;
    } else {
      // Success always leaves the PIN active with full retries. This is how unblocking or
      // activation clears the "blocked" or "transport" state.
      JSetStr(*pin, "value", newPin, a);
      JSetStr(*pin, "state", "active", a);
      JSetInt(*pin, "retries", JInt(*pin, "maxRetries", 3), a);
    }
  }
  // Saved on every outcome so that failed attempts still count after the unload; a failed save
  // replaces the result.
  if (!Save()) return CKR_DEVICE_MEMORY;
  return rv;
}

}  // namespace calyx
