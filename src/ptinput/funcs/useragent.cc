/*
 * Turns a User-Agent string into a UserAgentInfo. The text is cut to kMaxUserAgent bytes and split
 * once into products and comment items, then a row of readers fills the result from those lists
 * and the raw text. The bot reader runs before the browser reader, because its verdict decides
 * whether the brand table is consulted at all. The token lists are views into the caller's text
 * and must not outlive it, while the result holds its own strings. What no rule recognises stays
 * empty or false.
 */
#include "src/ptinput/funcs/useragent.h"

#include <algorithm>
#include <cctype>
#include <span>
#include <vector>

namespace quorvane::ptinput::funcs {

namespace {

// A token found outside comments, split at its first '/'.
struct Product {
  std::string_view name;
  // Empty when the token has no '/' or nothing after it.
  std::string_view version;
};

struct Tokens {
  std::vector<Product> products;
  // Items of every comment, in order; `first_comment` of them belong to
  // the first comment.
  std::vector<std::string_view> items;
  size_t first_comment = 0;
};

std::string_view TrimBlank(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

Tokens Tokenize(std::string_view s) {
  Tokens t;
  bool seen_comment = false;
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == ' ' || c == '\t') {
      ++i;
      continue;
    }
    if (c == '(') {
      // A comment runs to its matching ')' (nesting counted) or the end.
      size_t depth = 1;
      size_t j = i + 1;
      size_t item_start = j;
      for (; j < s.size() && depth > 0; ++j) {
        if (s[j] == '(') {
          ++depth;
        } else if (s[j] == ')') {
          --depth;
        }
        // A ';' splits only at depth 1, so a nested comment stays whole inside its item: "(x; y
        // (z; w))" gives "x" and "y (z; w)".
        if ((depth == 1 && s[j] == ';') || depth == 0) {
          std::string_view item = TrimBlank(s.substr(item_start, j - item_start));
          if (!item.empty()) t.items.push_back(item);
          item_start = j + 1;
        }
      }
      // The text ended inside the comment, so the remainder counts as its last item. item_start is
      // at most s.size(), where substr yields an empty view instead of throwing.
      if (depth > 0) {
        std::string_view item = TrimBlank(s.substr(item_start));
        if (!item.empty()) t.items.push_back(item);
      }
      // Set once, even for an empty "()", so that a later comment is never taken for the first.
      if (!seen_comment) t.first_comment = t.items.size();
      seen_comment = true;
      i = j;
      continue;
    }
    // s[i] is neither a blank nor '(' here, so the token has at least one character and the outer
    // loop always advances.
    size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t' && s[j] != '(') ++j;
    std::string_view tok = s.substr(i, j - i);
    const size_t slash = tok.find('/');
    Product p;
    if (slash == std::string_view::npos) {
      p.name = tok;
    } else {
      p.name = tok.substr(0, slash);
      // Further slashes stay in the version: "a/b/c" gives name "a" and version "b/c".
      p.version = tok.substr(slash + 1);
    }
    t.products.push_back(p);
    i = j;
  }
  return t;
}

// Only `hay` is lowered, so `needle` must already be lowercase or it cannot match.
bool ContainsFold(std::string_view hay, std::string_view needle) {
  if (needle.size() > hay.size()) return false;
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    size_t k = 0;
    while (k < needle.size() &&
           std::tolower(static_cast<unsigned char>(hay[i + k])) == needle[k]) {
      ++k;
    }
    if (k == needle.size()) return true;
  }
  return false;
}

bool StartsWith(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

// Exact, case-sensitive match; the first product in text order wins. The pointer aims into
// t.products and holds only while that vector is unchanged.
const Product* Find(const Tokens& t, std::string_view name) {
  for (const Product& p : t.products) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// The comment item that starts with `prefix`, or null.
const std::string_view* CommentProduct(const Tokens& t,
                                       std::string_view prefix) {
  for (const std::string_view& item : t.items) {
    if (StartsWith(item, prefix)) return &item;
  }
  return nullptr;
}

std::string WindowsName(std::string_view nt) {
  struct Row {
    std::string_view nt, name;
  };
  static constexpr Row kRows[] = {
      {"10.0", "Windows 10"},    {"6.3", "Windows 8.1"},
      {"6.2", "Windows 8"},      {"6.1", "Windows 7"},
      {"6.0", "Windows Vista"},  {"5.2", "Windows XP x64 Edition"},
      {"5.1", "Windows XP"},     {"5.01", "Windows 2000, Service Pack 1"},
      {"5.0", "Windows 2000"},
  };
  // Rows are compared for equality, so "5.01" and "5.0" stay apart and row order has no effect.
  for (const Row& r : kRows) {
    if (r.nt == nt) return std::string(r.name);
  }
  // An unlisted number is kept: "6.4" becomes "Windows NT 6.4".
  return "Windows NT " + std::string(nt);
}

std::string Dotted(std::string_view v) {
  std::string out(v);
  std::replace(out.begin(), out.end(), '_', '.');
  return out;
}

void ReadPlatformAndOS(const Tokens& t, UserAgentInfo* ua) {
  // Limited to the first comment, so that a later one such as "(KHTML, like Gecko)" cannot name
  // the platform or system.
  const std::span<const std::string_view> first(t.items.data(),
                                                t.first_comment);
  if (!first.empty()) {
    std::string_view p = first[0];
    // With other items after it, "compatible" is dropped and the platform stays empty; standing
    // alone, it is kept.
    if (p == "compatible" && first.size() > 1) p = "";
    if (StartsWith(p, "Windows")) p = "Windows";
    ua->platform = std::string(p);
  }
  // Specific tests precede general ones: "Windows NT " before "Windows ", and the CPU forms before
  // "Mac OS X", which "CPU iPhone OS 17_2 like Mac OS X" also contains.
  for (std::string_view item : first) {
    if (StartsWith(item, "Windows NT ")) {
      ua->os = WindowsName(item.substr(11));
      return;
    }
    if (StartsWith(item, "Android")) {
      ua->os = std::string(item);
      return;
    }
    if (StartsWith(item, "CPU iPhone OS ") || StartsWith(item, "CPU OS ")) {
      // Takes the word after the first "OS ": the item above yields "17_2", then "iPhone OS 17.2".
      // With no blank left, find gives npos and the whole rest is kept.
      std::string_view rest = item.substr(item.find("OS ") + 3);
      rest = rest.substr(0, rest.find(' '));
      ua->os = (StartsWith(item, "CPU OS ") ? "iPad OS " : "iPhone OS ") +
               Dotted(rest);
      return;
    }
    if (item.find("Mac OS X") != std::string_view::npos ||
        StartsWith(item, "CrOS") || StartsWith(item, "Ubuntu") ||
        StartsWith(item, "Linux ") || item == "Linux" ||
        StartsWith(item, "FreeBSD") || StartsWith(item, "OpenBSD")) {
      ua->os = std::string(item);
      // "(Linux; Android 13)" thus ends as "Android 13"; if no later item matches, "Linux" stands.
      if (item == "Linux") continue;  // A later item may say more.
      return;
    }
    if (StartsWith(item, "Windows ")) {
      ua->os = std::string(item);
      return;
    }
  }
}

constexpr std::string_view kBotWords[] = {
    "bot",         "crawl",      "spider",
    "slurp",       "archiver",   "facebookexternalhit",
    "mediapartners", "bingpreview", "headlesschrome",
};

void ReadBot(std::string_view text, const Tokens& t, UserAgentInfo* ua) {
  for (std::string_view w : kBotWords) {
    // The whole text is searched, so a word inside a comment's URL marks a bot as well.
    if (ContainsFold(text, w)) {
      ua->is_bot = true;
      break;
    }
  }
  if (!ua->is_bot) return;
  // The robot's own name: a "Name/1.0" comment item, else the first
  // product that is not Mozilla.
  for (std::string_view item : t.items) {
    const size_t slash = item.find('/');
    // "FooBot/2.1" gives "FooBot" and "2.1". Items with a blank are passed over as prose, and
    // slash > 0 demands a non-empty name.
    if (slash != std::string_view::npos && slash > 0 &&
        item.find(' ') == std::string_view::npos) {
      ua->browser = std::string(item.substr(0, slash));
      ua->browser_ver = std::string(item.substr(slash + 1));
      return;
    }
  }
  for (const Product& p : t.products) {
    if (p.name != "Mozilla" && !p.name.empty()) {
      ua->browser = std::string(p.name);
      ua->browser_ver = std::string(p.version);
      return;
    }
  }
}

void ReadBrowser(const Tokens& t, UserAgentInfo* ua) {
  struct Row {
    std::string_view product, name;
  };
  // First match wins: the more specific brands come before Chrome and
  // Safari, whose tokens they also carry.
  static constexpr Row kRows[] = {
      {"Edg", "Edge"},        {"Edge", "Edge"},
      {"EdgA", "Edge"},       {"EdgiOS", "Edge"},
      {"OPR", "Opera"},       {"OPiOS", "Opera"},
      {"Opera", "Opera"},     {"YaBrowser", "YaBrowser"},
      {"SamsungBrowser", "Samsung Browser"},
      {"UCBrowser", "UC Browser"},
      {"Vivaldi", "Vivaldi"}, {"MicroMessenger", "WeChat"},
      {"FxiOS", "Firefox"},   {"Firefox", "Firefox"},
      {"CriOS", "Chrome"},    {"Chromium", "Chromium"},
      {"Chrome", "Chrome"},
  };
  // The outer loop walks the table, not the text, so row order decides: in "Chrome/120.0
  // Safari/537.36 Edg/120.0" the Edg row wins although its token comes last.
  for (const Row& r : kRows) {
    if (const Product* p = Find(t, r.product)) {
      ua->browser = std::string(r.name);
      ua->browser_ver = std::string(p->version);
      // "Opera/9.80 ... Version/12.16" carries the release in Version, which replaces the 9.80.
      if (r.product == "Opera") {
        if (const Product* v = Find(t, "Version")) {
          ua->browser_ver = std::string(v->version);
        }
      }
      return;
    }
  }
  for (std::string_view item : t.items) {
    if (StartsWith(item, "MSIE ")) {
      ua->browser = "Internet Explorer";
      ua->browser_ver = std::string(item.substr(5));
      return;
    }
  }
  // Gecko texts carry an "rv:" item too, so it counts as an Internet Explorer release only beside
  // a Trident item.
  if (CommentProduct(t, "Trident/") != nullptr) {
    for (std::string_view item : t.items) {
      if (StartsWith(item, "rv:")) {
        ua->browser = "Internet Explorer";
        ua->browser_ver = std::string(item.substr(3));
        return;
      }
    }
  }
  if (const Product* s = Find(t, "Safari")) {
    ua->browser = "Safari";
    const Product* v = Find(t, "Version");
    // "Version/17.1 Safari/605.1.15" gives "17.1"; Safari's own number is the fallback.
    ua->browser_ver = std::string(v != nullptr ? v->version : s->version);
    return;
  }
  // Plain clients name themselves first: "tool/1.2" gives "tool" and "1.2". A text opening with
  // Mozilla that matched nothing above leaves the browser empty.
  if (!t.products.empty() && t.products[0].name != "Mozilla") {
    ua->browser = std::string(t.products[0].name);
    ua->browser_ver = std::string(t.products[0].version);
  }
}

void ReadEngine(const Tokens& t, UserAgentInfo* ua) {
  // Trident names itself only inside the comment.
  if (const std::string_view* item = CommentProduct(t, "Trident/")) {
    ua->engine = "Trident";
    ua->engine_ver = std::string(item->substr(8));
    return;
  }
  static constexpr std::string_view kEngines[] = {"AppleWebKit", "Presto",
                                                  "Gecko"};
  // The "like Gecko" of WebKit texts sits in parentheses, so it is a comment item that Find does
  // not see.
  for (std::string_view e : kEngines) {
    const Product* p = Find(t, e);
    if (p == nullptr) continue;
    ua->engine = std::string(e);
    ua->engine_ver = std::string(p->version);
    // Without an rv: item the build date remains as the version.
    if (e == "Gecko") {
      // Gecko's product version is a build date; its release is rv:.
      for (std::string_view item : t.items) {
        if (StartsWith(item, "rv:")) {
          ua->engine_ver = std::string(item.substr(3));
          break;
        }
      }
    }
    return;
  }
}

// Case-sensitive, unlike the bot words; "Mobi" also covers "Mobile".
void ReadMobile(std::string_view text, UserAgentInfo* ua) {
  ua->is_mobile = text.find("Mobi") != std::string_view::npos ||
                  text.find("iPhone") != std::string_view::npos ||
                  text.find("iPod") != std::string_view::npos ||
                  text.find("Opera Mini") != std::string_view::npos ||
                  text.find("Windows Phone") != std::string_view::npos;
}

}  // namespace

UserAgentInfo ParseUserAgent(std::string_view text) {
  UserAgentInfo ua;
  // substr clamps to the text's length, so a shorter text passes unchanged; a token across the
  // limit is cut short.
  text = text.substr(0, kMaxUserAgent);
  const Tokens t = Tokenize(text);
  ReadPlatformAndOS(t, &ua);
  ReadBot(text, t, &ua);
  if (!ua.is_bot) ReadBrowser(t, &ua);
  // Engine and mobile flag are filled in for bots too.
  ReadEngine(t, &ua);
  ReadMobile(text, &ua);
  return ua;
}

}  // namespace quorvane::ptinput::funcs
