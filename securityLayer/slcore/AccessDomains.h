// The outside domains that the built-in access rules and the requester
// classification name. Configuration of the build, kept in one place.
#pragma once

// The program maker's domain and the domain of the Austrian social-insurance
// institutions, as they appear in host names.
inline constexpr const char* MAKER_DOMAIN = "quillon.example";
inline constexpr const char* SOCIAL_INSURANCE_DOMAIN = "sozialversicherung.at";

// The identification patterns of the built-in command rules for those two
// domains: an http or https URL whose host lies inside the domain (escaped
// dots, anchored at the host, an optional port, then a path or the end).
#define ACCESS_DOMAIN_PATTERN(escapedDomain) "^https?://([a-z0-9-]+\\.)+" escapedDomain "(:[0-9]+)?(/|$)"
inline constexpr const char* MAKER_DOMAIN_PATTERN = ACCESS_DOMAIN_PATTERN("quillon\\.example");
inline constexpr const char* SOCIAL_INSURANCE_DOMAIN_PATTERN = ACCESS_DOMAIN_PATTERN("sozialversicherung\\.at");
#undef ACCESS_DOMAIN_PATTERN

// The Austrian government domain suffix: a server name ending with it marks a
// government agency (only a name that matched the verified host counts).
inline constexpr const char* GOV_DOMAIN_SUFFIX = ".gv.at";
