#include "url_mask.hpp"

#include <algorithm>

namespace velmar::notifier {
namespace {

bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_scheme_char(char c) { return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; }

// Where a URL ends inside running text.
bool ends_url(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == '"' ||
           c == '\'' || c == '<' || c == '>' || c == '`';
}

bool ends_authority(char c) { return c == '/' || c == '?' || c == '#'; }

struct UrlParts {
    std::string_view scheme;     // without "://"
    std::string_view authority;  // user information, host and port
    std::string_view rest;       // path, query and fragment
};

// Splits an absolute URL that starts at text[0]; the scheme must be valid.
// With `in_text`, the URL stops at the first character that ends a URL in prose.
bool split_url(std::string_view text, UrlParts& out, bool in_text) {
    std::size_t sep = text.find("://");
    if (sep == std::string_view::npos || sep == 0 || !is_alpha(text[0])) return false;
    for (std::size_t i = 0; i < sep; ++i)
        if (!is_scheme_char(text[i])) return false;
    std::size_t a = sep + 3, e = a;
    while (e < text.size() && !ends_authority(text[e]) && !(in_text && ends_url(text[e]))) ++e;
    std::size_t r = e;
    if (in_text) {
        while (r < text.size() && !ends_url(text[r])) ++r;
    } else {
        r = text.size();
    }
    out.scheme = text.substr(0, sep);
    out.authority = text.substr(a, e - a);
    out.rest = text.substr(e, r - e);
    return true;
}

std::string masked(const UrlParts& u) {
    std::string s(u.scheme);
    s += "://";
    std::size_t at = u.authority.rfind('@');
    if (at != std::string_view::npos) {
        s += kMask;
        s += '@';
        s += u.authority.substr(at + 1);
    } else {
        s += u.authority;
    }
    if (u.rest.empty() || u.rest == "/") {
        s += u.rest;
    } else {
        s += '/';
        s += kMask;
    }
    return s;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    if (from.empty()) return;
    std::size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
}

// Percent-quoting as the HTTP client applies it to a URL before sending.
std::string requote(std::string_view s) {
    static constexpr std::string_view kSafe = "!#$%&'()*+,/:;=?@[]~-._";
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (is_alpha(ch) || is_digit(ch) || (c < 0x80 && kSafe.find(ch) != std::string_view::npos)) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// Every absolute URL in the text, masked.
std::string mask_urls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t done = 0, pos = 0;
    while ((pos = text.find("://", pos)) != std::string_view::npos) {
        std::size_t start = pos;
        while (start > done && is_scheme_char(text[start - 1])) --start;
        while (start < pos && !is_alpha(text[start])) ++start;
        UrlParts u;
        if (start == pos || !split_url(text.substr(start), u, true)) {
            pos += 3;
            continue;
        }
        out.append(text.substr(done, start - done));
        out += masked(u);
        done = pos = start + u.scheme.size() + 3 + u.authority.size() + u.rest.size();
    }
    out.append(text.substr(done));
    return out;
}

}  // namespace

std::string masked_address(std::string_view address) {
    UrlParts u;
    if (!split_url(address, u, false)) return std::string(kMask);
    return masked(u);
}

std::string mask_text(std::string_view text, const std::vector<std::string>& addresses) {
    std::string out(text);
    for (const std::string& address : addresses) {
        if (address.empty()) continue;
        replace_all(out, address, masked_address(address));
        UrlParts u;
        if (!split_url(address, u, false) || u.rest.empty() || u.rest == "/") continue;
        // The path and query alone, as the client's connection errors print them.
        std::string_view no_fragment = u.rest.substr(0, u.rest.find('#'));
        std::vector<std::string> forms = {std::string(u.rest), std::string(no_fragment), requote(u.rest),
                                          requote(no_fragment)};
        std::sort(forms.begin(), forms.end(),
                  [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
        std::string replacement = (u.rest[0] == '/' ? "/" : "") + std::string(kMask);
        for (const std::string& form : forms)
            if (!form.empty() && form != "/") replace_all(out, form, replacement);
    }
    return mask_urls(out);
}

}  // namespace velmar::notifier
