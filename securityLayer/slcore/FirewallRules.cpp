/*
 * Reads the two rule chains from XML text into the lazily created FirewallRules store and answers
 * which rule applies to a request. Each read parses a private copy of the text with RapidXML and
 * builds one rule per complete entry element under the chain's root. It sorts the rules by order
 * and only then replaces the stored chain, so a failed read leaves the previous chain in place.
 * FindIdentificationRule and FindCommandRule walk their sorted chain and return the action and
 * interaction of the first rule that matches. LoadFirewallRules fills each chain from the
 * configured file, the program folder's file or the built-in text, whichever first succeeds.
 */
#include "securityLayer/slcore/FirewallRules.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <exception>
#include <vector>

#include <rapidxml.hpp>

#include "libs/logging/LibLogging.h"
#include "securityLayer/base/FileHelpers.h"
#include "securityLayer/base/Paths.h"
#include "securityLayer/base/RegexCache.h"
#include "libs/common/StringHelpers.h"
#include "securityLayer/slcore/SecurityLayerVocabulary.h"

namespace {

// Created by the first getHandle; Destroy deletes it, and the next getHandle makes a new instance.
FirewallRules* g_rules = nullptr;

constexpr const char* kIdentificationParseError =
    "Fehler beim parsen der Firewall Rule (ReadIdentificationChainFromMem)";
constexpr const char* kCommandParseError = "Fehler beim parsen der Firewall Rule (ReadCommandChainFromFile)";

using Node = rapidxml::xml_node<char>;

// The parsed document of a rule text. RapidXML parses in place, so the
// buffer must live as long as the nodes.
struct RuleDocument {
    std::vector<char> buffer;
    rapidxml::xml_document<char> doc;
};

// Parses a private copy of text; false (and logs parseError) when the text is
// not well formed or nested too deeply for the recursive parser.
bool ParseRuleText(const std::string& text, RuleDocument& out, const char* parseError)
{
    size_t start = 0;
    // A three-byte prefix equal to this sequence is dropped, so that the depth check and the
    // parser see the markup from its first character.
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0)
        start = 3;
    const std::string body = text.substr(start);
    // The depth is measured on the text before the parser sees it, so a too-deep document never
    // reaches the recursion.
    if (XmlNestingDepth(body, MAX_RULE_FILE_NESTING_DEPTH) > MAX_RULE_FILE_NESTING_DEPTH) {
        Logger::getHandle()->Error(parseError);
        return false;
    }
    out.buffer.assign(body.begin(), body.end());
    // The parser needs a zero-terminated buffer.
    out.buffer.push_back('\0');
    try {
        // Attribute values are taken as written: references are not decoded.
        out.doc.parse<rapidxml::parse_no_entity_translation>(out.buffer.data());
    } catch (const std::exception&) {
        Logger::getHandle()->Error(parseError);
        return false;
    }
    return true;
}

// The last child of a node; null without children (the parser's own
// accessor must not be asked then).
Node* LastChild(Node* node)
{
    return node->first_node() ? node->last_node() : nullptr;
}

// The first element of the document with this name, in document order.
Node* FindElement(Node* parent, const char* name)
{
    // Depth-first, each element before its children, without recursion.
    std::vector<Node*> stack;
    // Siblings are pushed last to first so that the first child lies on top and is taken next,
    // which keeps document order.
    for (Node* node = LastChild(parent); node; node = node->previous_sibling())
        if (node->type() == rapidxml::node_element)
            stack.push_back(node);
    while (!stack.empty()) {
        Node* node = stack.back();
        stack.pop_back();
        // Names are compared exactly, including case.
        if (std::string(node->name(), node->name_size()) == name)
            return node;
        for (Node* child = LastChild(node); child; child = child->previous_sibling())
            if (child->type() == rapidxml::node_element)
                stack.push_back(child);
    }
    return nullptr;
}

bool Attribute(Node* node, const char* name, std::string& value)
{
    // Zero as the name length means the name is zero-terminated; the last argument asks for a
    // case-sensitive comparison.
    rapidxml::xml_attribute<char>* attribute = node->first_attribute(name, 0, true);
    if (!attribute)
        return false;
    // Copied out, since the node's text lives in the RuleDocument buffer that is freed when the
    // read returns.
    value.assign(attribute->value(), attribute->value_size());
    return true;
}

bool IsEntry(Node* node, const char* name)
{
    // Comments, text and other node kinds between entries are skipped, and names compare with
    // case, so "Entry" is not read.
    return node->type() == rapidxml::node_element && std::string(node->name(), node->name_size()) == name;
}

// Parameter patterns see the command's parameter of this key, or the empty
// text when the command stored none.
std::string ParameterValue(const std::map<int, std::string>& parameters, int key)
{
    auto it = parameters.find(key);
    return it == parameters.end() ? std::string() : it->second;
}

}  // namespace

// Any word other than the three named (compared ignoring case) becomes anonym, as does an empty
// class attribute.
AccessClass ParseAccessClass(const std::string& word)
{
    if (StrCompareNoCase(word, "pseudoanonym") == 0)
        return pseudoanonym;
    if (StrCompareNoCase(word, "certified") == 0)
        return certified;
    if (StrCompareNoCase(word, "certifiedGovAgency") == 0)
        return certifiedGovAgency;
    return anonym;
}

// An unknown action word becomes deny.
RuleAction ParseRuleAction(const std::string& word)
{
    if (StrCompareNoCase(word, "allow") == 0)
        return RuleAction::allow;
    if (StrCompareNoCase(word, "chain:command") == 0)
        return RuleAction::chainCommand;
    return RuleAction::deny;
}

// An unknown interaction word becomes none.
RuleInteraction ParseRuleInteraction(const std::string& word)
{
    if (StrCompareNoCase(word, "info") == 0)
        return RuleInteraction::info;
    if (StrCompareNoCase(word, "confirm") == 0)
        return RuleInteraction::confirm;
    if (StrCompareNoCase(word, "confirmWithSecret") == 0)
        return RuleInteraction::confirmWithSecret;
    return RuleInteraction::none;
}

// strtoll reads leading decimal digits, so "12abc" gives 12 and text without digits gives 0.
// Values beyond int are clamped: "5000000000" gives INT_MAX and sorts last, "-5000000000" gives
// INT_MIN and sorts first.
int ParseRuleOrder(const std::string& text)
{
    errno = 0;
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

std::string RuleIdentificationOf(const std::string& identification)
{
    return identification.substr(0, identification.find_first_of("?#"));
}

FirewallRules* FirewallRules::getHandle()
{
    if (!g_rules)
        g_rules = new FirewallRules();
    return g_rules;
}

bool FirewallRules::Exists() { return g_rules != nullptr; }

void FirewallRules::Destroy()
{
    delete g_rules;
    g_rules = nullptr;
}

bool FirewallRules::ReadIdentificationChainFromFile(const std::string& path)
{
    // File and built-in rules both pass through the in-memory readers, so they are parsed and
    // checked alike.
    return ReadIdentificationChainFromMem(ReadFileToString(path));
}

bool FirewallRules::ReadCommandChainFromFile(const std::string& path)
{
    return ReadCommandChainFromMem(ReadFileToString(path));
}

bool FirewallRules::ReadIdentificationChainFromMem(const std::string& text)
{
    RuleDocument parsed;
    if (!ParseRuleText(text, parsed, kIdentificationParseError))
        return false;
    // The root is the first Identificationchain element anywhere in the document, not only the top
    // element.
    Node* root = FindElement(&parsed.doc, "Identificationchain");
    if (!root)
        return false;
    std::vector<IdentificationRule> chain;
    // Only direct children named entry count; one that lacks any of the five attributes is skipped
    // without a log.
    for (Node* entry = root->first_node(); entry; entry = entry->next_sibling()) {
        if (!IsEntry(entry, "entry"))
            continue;
        std::string order, accessClass, identification, action, interaction;
        if (!Attribute(entry, "order", order) || !Attribute(entry, "class", accessClass) ||
            !Attribute(entry, "identification", identification) || !Attribute(entry, "action", action) ||
            !Attribute(entry, "interaction", interaction))
            continue;
        IdentificationRule rule;
        rule.order = ParseRuleOrder(order);
        rule.accessClass = ParseAccessClass(accessClass);
        rule.identification = identification;
        rule.identificationMatcher = PatternMatcher(identification);
        rule.action = ParseRuleAction(action);
        rule.interaction = ParseRuleInteraction(interaction);
        chain.push_back(std::move(rule));
    }
    // Equal order numbers keep their file order.
    std::stable_sort(chain.begin(), chain.end(),
                     [](const IdentificationRule& a, const IdentificationRule& b) { return a.order < b.order; });
    // The chain is replaced only now, after every entry was read and sorted; a root with no usable
    // entries leaves an empty chain that matches nothing.
    identificationChain = std::move(chain);
    return true;
}

bool FirewallRules::ReadCommandChainFromMem(const std::string& text)
{
    RuleDocument parsed;
    if (!ParseRuleText(text, parsed, kCommandParseError))
        return false;
    // Read like the identification chain, with request as a sixth required attribute and para
    // children as parameter conditions.
    Node* root = FindElement(&parsed.doc, "Commandchain");
    if (!root)
        return false;
    std::vector<CommandRule> chain;
    for (Node* entry = root->first_node(); entry; entry = entry->next_sibling()) {
        if (!IsEntry(entry, "entry"))
            continue;
        std::string order, accessClass, identification, request, action, interaction;
        if (!Attribute(entry, "order", order) || !Attribute(entry, "class", accessClass) ||
            !Attribute(entry, "identification", identification) || !Attribute(entry, "request", request) ||
            !Attribute(entry, "action", action) || !Attribute(entry, "interaction", interaction))
            continue;
        CommandRule rule;
        rule.order = ParseRuleOrder(order);
        rule.accessClass = ParseAccessClass(accessClass);
        rule.identification = identification;
        rule.identificationMatcher = PatternMatcher(identification);
        rule.request = request;
        rule.requestMatcher = PatternMatcher(request);
        rule.action = ParseRuleAction(action);
        rule.interaction = ParseRuleInteraction(interaction);
        for (Node* para = entry->first_node(); para; para = para->next_sibling()) {
            if (!IsEntry(para, "para"))
                continue;
            CommandRuleParameter parameter;
            // A para without both name and value is dropped, so the rule is checked without that
            // condition.
            if (!Attribute(para, "name", parameter.name) || !Attribute(para, "value", parameter.value))
                continue;
            parameter.valueMatcher = PatternMatcher(parameter.value);
            rule.parameters.push_back(std::move(parameter));
        }
        chain.push_back(std::move(rule));
    }
    // Equal orders keep their file order here too.
    std::stable_sort(chain.begin(), chain.end(),
                     [](const CommandRule& a, const CommandRule& b) { return a.order < b.order; });
    commandChain = std::move(chain);
    return true;
}

namespace {

// A rule pattern through the matcher made when the rule was read, or through
// the shared cache when the pattern text was changed since.
bool RuleMatches(const PatternMatcher& matcher, const std::string& pattern, const std::string& text)
{
    return matcher.IsFor(pattern) ? matcher.Matches(text) : RegexMatches(pattern, text);
}

}  // namespace

bool FirewallRules::FindIdentificationRule(int accessClass, const std::string& identification, RuleAction& action,
                                           RuleInteraction& interaction) const
{
    const std::string seen = RuleIdentificationOf(identification);
    for (const IdentificationRule& rule : identificationChain) {
        // A rule applies only when the requester's class value is not below the rule's class and
        // its pattern matches the cut identification. The first such rule in order wins; false
        // leaves action and interaction untouched.
        if (accessClass < rule.accessClass)
            continue;
        if (!RuleMatches(rule.identificationMatcher, rule.identification, seen))
            continue;
        action = rule.action;
        interaction = rule.interaction;
        return true;
    }
    return false;
}

bool FirewallRules::FindCommandRule(int accessClass, const std::string& identification,
                                    const std::string& requestName, const std::map<int, std::string>& parameters,
                                    RuleAction& action, RuleInteraction& interaction) const
{
    const std::string seen = RuleIdentificationOf(identification);
    for (const CommandRule& rule : commandChain) {
        // A rule must pass, in this order, the class test, the request-name pattern, the
        // identification pattern and all parameter conditions.
        if (accessClass < rule.accessClass)
            continue;
        if (!RuleMatches(rule.requestMatcher, rule.request, requestName))
            continue;
        if (!RuleMatches(rule.identificationMatcher, rule.identification, seen))
            continue;
        // Every parameter is examined, so that each unknown name is logged.
        bool parametersMatch = true;
        for (const CommandRuleParameter& parameter : rule.parameters) {
            // Key 0 of the command's parameters is checked against InfoboxIdentifier conditions
            // and key 1 against PersonIdentifier conditions; a missing key is matched as empty
            // text.
            if (StrCompareNoCase(parameter.name, "InfoboxIdentifier") == 0) {
                if (!RuleMatches(parameter.valueMatcher, parameter.value, ParameterValue(parameters, 0)))
                    parametersMatch = false;
            } else if (StrCompareNoCase(parameter.name, "PersonIdentifier") == 0) {
                if (!RuleMatches(parameter.valueMatcher, parameter.value, ParameterValue(parameters, 1)))
                    parametersMatch = false;
            } else {
                // An unknown parameter name makes the rule fail, so a misspelt condition narrows
                // the rule rather than widening it.
                Logger::getHandle()->Error("Unbekannter Identifier fr Befehlsparameter in CommandRule");
                Logger::getHandle()->Error(parameter.name);
                parametersMatch = false;
            }
        }
        // A rule without para conditions matches any parameters.
        if (!parametersMatch)
            continue;
        action = rule.action;
        interaction = rule.interaction;
        return true;
    }
    return false;
}

// Each chain falls back on its own: the configured file, then the program folder's file, then the
// built-in text. A chain that already loaded is not read again, and if all three fail the chain
// keeps what it held before.
void LoadFirewallRules()
{
    Logger* logger = Logger::getHandle();
    FirewallRules* rules = FirewallRules::getHandle();
    Paths* paths = Paths::getHandle();

    bool identificationLoaded = rules->ReadIdentificationChainFromFile(paths->GetIdentificationChainFile());
    if (!identificationLoaded)
        logger->Error("error loading Identificationchain");
    bool commandLoaded = rules->ReadCommandChainFromFile(paths->GetCommandChainFile());
    if (!commandLoaded)
        logger->Error("error loading Commandchain");

    if (!identificationLoaded || !commandLoaded) {
        logger->Message("try loading from program dir");
        if (!identificationLoaded) {
            identificationLoaded =
                rules->ReadIdentificationChainFromFile(paths->GetDefaultIdentificationChainFile());
            if (!identificationLoaded)
                logger->Error("error loading Identificationchain");
        }
        if (!commandLoaded) {
            commandLoaded = rules->ReadCommandChainFromFile(paths->GetDefaultCommandChainFile());
            if (!commandLoaded)
                logger->Error("error loading Commandchain");
        }
    }
    if (!identificationLoaded || !commandLoaded) {
        logger->Message("try loading from memory");
        // The built-in texts are the last resort; a failure here is only logged.
        if (!identificationLoaded && !rules->ReadIdentificationChainFromMem(BUILTIN_IDENTIFICATION_CHAIN))
            logger->Error("error loading Identificationchain");
        if (!commandLoaded && !rules->ReadCommandChainFromMem(BUILTIN_COMMAND_CHAIN))
            logger->Error("error loading Commandchain");
    }
}

// The built-in rules. data/config/Identificationchain.xml and
// Commandchain.xml ship exactly these texts.
const char* const BUILTIN_IDENTIFICATION_CHAIN = R"RULES(<?xml version="1.0" encoding="UTF-8"?>
<Identificationchain version="1.0">
  <entry order="0" class="certifiedGovAgency" identification=".*" action="allow" interaction="info"/>
  <entry order="1" class="pseudoanonym" identification=".*" action="chain:command" interaction="none"/>
  <entry order="2" class="anonym" identification="127\.0\.0\.1" action="chain:command" interaction="none"/>
  <entry order="3" class="anonym" identification=".*" action="deny" interaction="info"/>
</Identificationchain>
)RULES";

const char* const BUILTIN_COMMAND_CHAIN = R"RULES(<?xml version="1.0" encoding="UTF-8"?>
<Commandchain>
  <entry order="0" class="certified" identification="^https?://([a-z0-9-]+\.)+quillon\.example(:[0-9]+)?(/|$)" request="Infobox.*" action="allow" interaction="info">
    <para name="InfoboxIdentifier" value="CardChannel"/>
  </entry>
  <entry order="1" class="certified" identification="^https?://([a-z0-9-]+\.)+sozialversicherung\.at(:[0-9]+)?(/|$)" request="Infobox.*" action="allow" interaction="info">
    <para name="InfoboxIdentifier" value="CardChannel"/>
  </entry>
  <entry order="2" class="certified" identification="^https?://([a-z0-9-]+\.)+sozialversicherung\.at(:[0-9]+)?(/|$)" request="Infobox.*" action="allow" interaction="confirm">
    <para name="InfoboxIdentifier" value="SV-Personendaten"/>
  </entry>
  <entry order="3" class="certified" identification=".*" request="InfoboxReadRequest" action="allow" interaction="confirm">
    <para name="InfoboxIdentifier" value="IdentityLink"/>
    <para name="PersonIdentifier" value="derived"/>
  </entry>
  <entry order="4" class="certified" identification=".*" request="InfoboxReadRequest" action="allow" interaction="confirm">
    <para name="InfoboxIdentifier" value="Mandates"/>
    <para name="PersonIdentifier" value="derived"/>
  </entry>
  <entry order="5" class="certified" identification="^https?://([a-z0-9-]+\.)+quillon\.example(:[0-9]+)?(/|$)" request="CardManagementRequest" action="allow" interaction="info"/>
  <entry order="6" class="certified" identification="^https?://([a-z0-9-]+\.)+sozialversicherung\.at(:[0-9]+)?(/|$)" request="CardManagementRequest" action="allow" interaction="info"/>
  <entry order="7" class="certified" identification="^https?://([a-z0-9-]+\.)+quillon\.example(:[0-9]+)?(/|$)" request="CardChannelRequest" action="allow" interaction="info"/>
  <entry order="8" class="certified" identification="^https?://([a-z0-9-]+\.)+sozialversicherung\.at(:[0-9]+)?(/|$)" request="CardChannelRequest" action="allow" interaction="info"/>
  <entry order="9" class="anonym" identification=".*" request="CardChannelRequest" action="deny" interaction="info"/>
  <entry order="10" class="anonym" identification=".*" request="CardManagementRequest" action="deny" interaction="info"/>
  <entry order="11" class="anonym" identification=".*" request="Infobox.*" action="deny" interaction="info">
    <para name="InfoboxIdentifier" value="IdentityLink"/>
    <para name="PersonIdentifier" value=".*"/>
  </entry>
  <entry order="12" class="anonym" identification="127.0.0.1" request="InfoboxUpdateRequest" action="allow" interaction="confirm">
    <para name="InfoboxIdentifier" value="Mandates"/>
  </entry>
  <entry order="13" class="anonym" identification=".*" request="Infobox.*" action="deny" interaction="info">
    <para name="InfoboxIdentifier" value="Mandates"/>
    <para name="PersonIdentifier" value=".*"/>
  </entry>
  <entry order="14" class="anonym" identification=".*" request="Infobox.*" action="deny" interaction="info">
    <para name="InfoboxIdentifier" value="CardChannel"/>
  </entry>
  <entry order="15" class="anonym" identification=".*" request="Infobox.*" action="deny" interaction="info">
    <para name="InfoboxIdentifier" value="SV-Personendaten"/>
  </entry>
  <entry order="16" class="anonym" identification=".*" request="Infobox.*" action="allow" interaction="confirm"/>
  <entry order="17" class="anonym" identification=".*" request="GetPropertiesRequest" action="allow" interaction="none"/>
  <entry order="18" class="anonym" identification=".*" request="GetStatusRequest" action="allow" interaction="none"/>
  <entry order="19" class="anonym" identification=".*" request="NullOperationRequest" action="allow" interaction="none"/>
  <entry order="20" class="anonym" identification=".*" request="CreateHashRequest" action="allow" interaction="info"/>
  <entry order="21" class="anonym" identification=".*" request="VerifyHashRequest" action="allow" interaction="info"/>
  <entry order="22" class="anonym" identification=".*" request=".*" action="allow" interaction="confirm"/>
</Commandchain>
)RULES";
