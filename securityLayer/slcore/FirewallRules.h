// The access rules: two ordered chains read once at start-up from the user's
// rule files, else the installation's copies, else the rules built into the
// program. The identification chain decides by the requester's class and
// identification alone (allow, deny, or hand on to the command chain); the
// command chain also looks at the request's element name and parameters.
// One store per process, used on the GUI thread only.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "libs/common/Constants.h"
#include "securityLayer/base/RegexCache.h"

// What a matching rule decides. Words of the rule files, read ignoring case;
// every other word reads as deny.
enum class RuleAction { deny = 0, allow = 1, chainCommand = 2 };

// How the user is involved when a rule decides. Every word not listed reads
// as none.
enum class RuleInteraction { none = 0, info = 1, confirm = 2, confirmWithSecret = 3 };

struct IdentificationRule {
    int order = 0;
    AccessClass accessClass = anonym;  // lowest requester class the rule applies to
    std::string identification;        // pattern for the requester identification
    RuleAction action = RuleAction::deny;
    RuleInteraction interaction = RuleInteraction::none;
    // The pattern made ready when the rule is read; a changed pattern text
    // is matched through the shared cache instead.
    PatternMatcher identificationMatcher;
};

struct CommandRuleParameter {
    std::string name;
    std::string value;  // pattern
    PatternMatcher valueMatcher;
};

struct CommandRule {
    int order = 0;
    AccessClass accessClass = anonym;
    std::string identification;
    std::string request;  // pattern for the request's element name
    std::vector<CommandRuleParameter> parameters;
    RuleAction action = RuleAction::deny;
    RuleInteraction interaction = RuleInteraction::none;
    PatternMatcher identificationMatcher;
    PatternMatcher requestMatcher;
};

// The word readers of the rule files.
AccessClass ParseAccessClass(const std::string& word);
RuleAction ParseRuleAction(const std::string& word);
RuleInteraction ParseRuleInteraction(const std::string& word);
// The order attribute: leading blanks and a sign accepted, reading stops at the
// first other character, no digits gives 0, values past the 32-bit range give
// the nearest limit.
int ParseRuleOrder(const std::string& text);

// Rule files nested deeper than this are refused as malformed.
inline constexpr int MAX_RULE_FILE_NESTING_DEPTH = 2000;

// The identification as the rule patterns see it: cut before the first "?"
// or "#", so that a query the requester writes cannot satisfy a pattern.
std::string RuleIdentificationOf(const std::string& identification);

class FirewallRules {
public:
    static FirewallRules* getHandle();
    static bool Exists();
    // Deletes the store (exit handler).
    static void Destroy();

    // Read a whole file (a missing or unreadable one gives an empty text) and
    // replace the chain with its rules. False, chain unchanged, when the text
    // is not well formed or has no root element of the chain's name.
    bool ReadIdentificationChainFromFile(const std::string& path);
    bool ReadIdentificationChainFromMem(const std::string& text);
    bool ReadCommandChainFromFile(const std::string& path);
    bool ReadCommandChainFromMem(const std::string& text);

    // The first rule in chain order that applies; the outputs are set only
    // when one does. Patterns are POSIX extended, case-insensitive and match
    // anywhere in the text (the built-in domain patterns anchor themselves);
    // a pattern that does not compile never matches.
    bool FindIdentificationRule(int accessClass, const std::string& identification, RuleAction& action,
                                RuleInteraction& interaction) const;
    bool FindCommandRule(int accessClass, const std::string& identification, const std::string& requestName,
                         const std::map<int, std::string>& parameters, RuleAction& action,
                         RuleInteraction& interaction) const;

    std::vector<IdentificationRule> identificationChain;
    std::vector<CommandRule> commandChain;
};

// The rules built into the program, as the texts of the two rule files.
extern const char* const BUILTIN_IDENTIFICATION_CHAIN;
extern const char* const BUILTIN_COMMAND_CHAIN;

// Fills both chains: the user's files, then for each chain that failed the
// installation's copy, then the built-in text.
void LoadFirewallRules();
