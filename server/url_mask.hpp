// Keeping webhook addresses out of log texts. Pure string work, no Python.
//
// A webhook address is a credential (whoever holds it can post), and the
// HTTP client writes it into its error texts, whole or only its path and
// query. An address is shown as scheme://host[:port]/*** instead: the host
// still tells which service failed, the rest is replaced by the mask.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmar::notifier {

inline constexpr std::string_view kMask = "***";

// The masked form of one address: scheme://host[:port] followed by "/***"
// when it has a path or query, "***@" in place of user information, and
// "***" alone for a text that is not an absolute address.
std::string masked_address(std::string_view address);

// The text with every absolute URL masked, and with each of `addresses`
// masked wherever it appears: whole, or as the path-and-query part alone
// (also in the percent-quoted spelling the HTTP client sends).
std::string mask_text(std::string_view text, const std::vector<std::string>& addresses);

}  // namespace velmar::notifier
