#include "url_mask.hpp"

#include <algorithm>

namespace velmar::notifier {
namespace {

bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_scheme_char(char c) { return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; }

// Where a URL ends inside running text.
bool ends_url(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == '"' || c == '\'' ||
            c == '<' || c == '>' || c == '`';
}

bool ends_authority(char c) { return c == '/' || c == '?' || c == '#'; }

struct UrlParts {
    std::string_view scheme;     // without "://"
    std::string_view authority;  // user information, host and port
    std::string_view rest;       // path, query and fragment
};

// Splits an absolute URL that starts at text[0]; the scheme must be valid.
// With `in_text`, the URL stops at the first character that ends a URL in prose.
// The user information runs to the last '@': a password may hold an
// unescaped '/', '?', '#' or ' ', and must not then be taken for the host.
bool split_url(std::string_view text, UrlParts& out, bool in_text) {
    std::size_t sep = text.find("://");
    if (sep == std::string_view::npos || sep == 0 || !is_alpha(text[0])) return false;
    for (std::size_t i = 0; i < sep; ++i)
        if (!is_scheme_char(text[i])) return false;
    std::size_t a = sep + 3, end = a;
    if (in_text) {
        while (end < text.size() && !ends_url(text[end])) ++end;
    } else {
        end = text.size();
    }
    std::size_t at = text.substr(a, end - a).rfind('@');
    std::size_t e = at == std::string_view::npos ? a : a + at + 1;
    while (e < end && !ends_authority(text[e])) ++e;
    out.scheme = text.substr(0, sep);
    out.authority = text.substr(a, e - a);
    out.rest = text.substr(e, end - e);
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

namespace {

bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int hex_value(char c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

std::string unquote(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

bool splits_secret(char c) {
    return c == ':' || c == '/' || c == '?' || c == '#' || c == '@' || c == '\\' || c == ' ' || c == '\t' ||
            c == '\n' || c == '\r';
}

bool is_printable(char c) { return c > ' ' && c < 0x7f; }

// Pieces of fewer characters would mask half of every text and hide little.
constexpr std::size_t kShortestPiece = 3;

// What of a configured address may show in an error text apart from the
// address itself: its user information, whole and in the pieces that a client
// reading an unescaped '/', '?', '#' or ' ' in a password takes for a host, a
// port or a path, unquoted too; and whatever such a client takes for the
// authority. Scheme, host and port are left out: they stay readable.
std::vector<std::string> secret_pieces(std::string_view address) {
    std::size_t pos = 0, sep = address.find("://");
    UrlParts u;
    if (split_url(address, u, false)) {
        pos = sep + 3;
    } else if (address.substr(0, 2) == "//") {
        pos = 2;
    }
    std::size_t at = address.rfind('@');
    std::size_t host = at == std::string_view::npos || at < pos ? pos : at + 1;
    std::size_t host_end = host;
    while (host_end < address.size() && !ends_authority(address[host_end])) ++host_end;
    std::string_view hostport = address.substr(host, host_end - host);

    std::vector<std::string> pieces;
    auto add = [&](std::string_view piece) {
        if (piece.size() < kShortestPiece || hostport.find(piece) != std::string_view::npos) return;
        pieces.emplace_back(piece);
    };
    if (host > pos) {
        std::string_view userinfo = address.substr(pos, host - 1 - pos);
        for (const std::string& form : {std::string(userinfo), unquote(userinfo)}) {
            add(form);
            // Split again at every character a text may print escaped (a
            // control character, a lone surrogate, anything beyond ASCII), so
            // that the readable runs between them are masked in any spelling.
            for (bool at_unprintable : {false, true}) {
                std::size_t start = 0;
                for (std::size_t i = 0; i <= form.size(); ++i) {
                    if (i < form.size() && !splits_secret(form[i]) && !(at_unprintable && !is_printable(form[i])))
                        continue;
                    add(std::string_view(form).substr(start, i - start));
                    start = i + 1;
                }
            }
        }
    }
    // Where a client stops the authority at the first '/', '?' or '#'.
    std::size_t naive_end = pos;
    while (naive_end < address.size() && !ends_authority(address[naive_end])) ++naive_end;
    if (naive_end != host_end) {
        add(address.substr(pos, naive_end - pos));
        add(address.substr(naive_end));
    }
    return pieces;
}

void replace_longest_first(std::string& text, std::vector<std::string> forms, std::string_view to) {
    // Longest first, each once: a long address can repeat a piece thousands of times.
    std::sort(forms.begin(), forms.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() > b.size() : a < b;
    });
    forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
    for (const std::string& form : forms)
        if (!form.empty() && form != "/") replace_all(text, form, to);
}

}  // namespace

std::string mask_text(std::string_view text, const std::vector<std::string>& addresses) {
    std::string out(text);
    for (const std::string& address : addresses) {
        if (address.empty()) continue;
        replace_all(out, address, masked_address(address));
        UrlParts u;
        if (split_url(address, u, false) && !u.rest.empty() && u.rest != "/") {
            // The path and query alone, as the client's connection errors print them.
            std::string_view no_fragment = u.rest.substr(0, u.rest.find('#'));
            replace_longest_first(
                    out, {std::string(u.rest), std::string(no_fragment), requote(u.rest), requote(no_fragment)},
                    (u.rest[0] == '/' ? "/" : "") + std::string(kMask));
        }
        std::vector<std::string> pieces = secret_pieces(address);
        std::size_t n = pieces.size();
        for (std::size_t i = 0; i < n; ++i) pieces.push_back(requote(pieces[i]));
        replace_longest_first(out, std::move(pieces), kMask);
    }
    return mask_urls(out);
}

}  // namespace velmar::notifier
