/*
 * Holds the built-in grok patterns and a second, smaller table of alternative texts for some
 * names, and serves both through lookups. The constant tables are turned into maps once, on first
 * use: alternatives are normalised and deduplicated, definitions are copied, and their references
 * to each other are expanded. Every accessor goes through Get, which runs Init first, so callers
 * need no set-up call. The maps are not changed after that, so pointers and references into them
 * stay valid for the whole process, while the copying functions hand out maps the caller may
 * change.
 */
#include "src/grok/default_patterns.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <string_view>

namespace quorvane::grok {

namespace {

// One row of a constant table. Both views point at string literals, so rows can be checked at
// compile time and never dangle. A text may refer to other rows as %{NAME} or %{NAME:field}, so
// renaming a row means changing each text that refers to it.
struct Definition {
  std::string_view name;
  // Written as raw literals with the delimiter grok, because some texts contain a closing
  // parenthesis followed by a quote, as COMMONAPACHELOG does, which would end a plain raw literal
  // early.
  std::string_view text;
};

// Sorted by name (byte order), checked below. Entry MONTH holds the
// non-ASCII letter U+00E4 as UTF-8.
constexpr std::array<Definition, kDefaultPatternCount> kDefinitions = {{
    {"BASE10NUM", R"grok((?:[+-]?(?:[0-9]+(?:\.[0-9]+)?)|\.[0-9]+))grok"},
    {"BASE16NUM", R"grok((?:0[xX]?[0-9a-fA-F]+))grok"},
    {"CISCOMAC", R"grok((?:(?:[A-Fa-f0-9]{4}\.){2}[A-Fa-f0-9]{4}))grok"},
    {"COMBINEDAPACHELOG",
     R"grok(%{COMMONAPACHELOG} %{QS:referrer} %{QS:agent})grok"},
    {"COMMONAPACHELOG",
     R"grok(%{IPORHOST:clientip} %{HTTPDUSER:ident} %{USER:auth} \[%{HTTPDATE:timestamp}\] "(?:%{WORD:verb} %{NOTSPACE:request}(?: HTTP/%{NUMBER:httpversion})?|%{DATA:rawrequest})" %{NUMBER:response} (?:%{NUMBER:bytes}|-))grok"},
    {"COMMONENVOYACCESSLOG",
     R"grok(\[%{TIMESTAMP_ISO8601:timestamp}\] \"%{DATA:method} (?:%{URIPATH:uri_path}(?:%{URIPARAM:uri_param})?|%{DATA:}) %{DATA:protocol}\" %{NUMBER:status_code} %{DATA:response_flags} %{NUMBER:bytes_received} %{NUMBER:bytes_sent} %{NUMBER:duration} (?:%{NUMBER:upstream_service_time}|%{DATA:tcp_service_time}) \"%{DATA:forwarded_for}\" \"%{DATA:user_agent}\" \"%{DATA:request_id}\" \"%{DATA:authority}\" \"%{DATA:upstream_service}\")grok"},
    {"COMMONMAC", R"grok((?:(?:[A-Fa-f0-9]{2}:){5}[A-Fa-f0-9]{2}))grok"},
    {"DATA", R"grok(.*?)grok"},
    {"DATE", R"grok(%{DATE_US}|%{DATE_EU})grok"},
    {"DATESTAMP", R"grok(%{DATE}[- ]%{TIME})grok"},
    {"DATESTAMP_EVENTLOG",
     R"grok(%{YEAR}%{MONTHNUM2}%{MONTHDAY}%{HOUR}%{MINUTE}%{SECOND})grok"},
    {"DATESTAMP_OTHER",
     R"grok(%{DAY} %{MONTH} %{MONTHDAY} %{TIME} %{TZ} %{YEAR})grok"},
    {"DATESTAMP_RFC2822",
     R"grok(%{DAY}, %{MONTHDAY} %{MONTH} %{YEAR} %{TIME} %{ISO8601_TIMEZONE})grok"},
    {"DATESTAMP_RFC822",
     R"grok(%{DAY} %{MONTH} %{MONTHDAY} %{YEAR} %{TIME} %{TZ})grok"},
    {"DATE_EU", R"grok(%{MONTHDAY}[./-]%{MONTHNUM}[./-]%{YEAR})grok"},
    {"DATE_US", R"grok(%{MONTHNUM}[/-]%{MONTHDAY}[/-]%{YEAR})grok"},
    {"DAY",
     R"grok((?:Mon(?:day)?|Tue(?:sday)?|Wed(?:nesday)?|Thu(?:rsday)?|Fri(?:day)?|Sat(?:urday)?|Sun(?:day)?))grok"},
    {"EMAILADDRESS", R"grok(%{EMAILLOCALPART}@%{HOSTNAME})grok"},
    {"EMAILLOCALPART", R"grok([a-zA-Z][a-zA-Z0-9_.+-=:]+)grok"},
    {"GREEDYDATA", R"grok(.*)grok"},
    {"GREEDYLINES", R"grok((?s).*)grok"},
    {"HOST", R"grok(%{HOSTNAME})grok"},
    {"HOSTNAME",
     R"grok(\b(?:[0-9A-Za-z][0-9A-Za-z-]{0,62})(?:\.(?:[0-9A-Za-z][0-9A-Za-z-]{0,62}))*(?:\.?|\b))grok"},
    {"HOSTPORT", R"grok(%{IPORHOST}:%{POSINT})grok"},
    {"HOUR", R"grok((?:2[0123]|[01]?[0-9]))grok"},
    {"HTTPD20_ERRORLOG",
     R"grok(\[%{HTTPDERROR_DATE:timestamp}\] \[%{LOGLEVEL:loglevel}\] (?:\[client %{IPORHOST:clientip}\] ){0,1}%{GREEDYDATA:errormsg})grok"},
    {"HTTPD24_ERRORLOG",
     R"grok(\[%{HTTPDERROR_DATE:timestamp}\] \[%{WORD:module}:%{LOGLEVEL:loglevel}\] \[pid %{POSINT:pid}:tid %{NUMBER:tid}\](?: \(%{POSINT:proxy_errorcode}\)%{DATA:proxy_errormessage}:)?(?: \[client %{IPORHOST:client}:%{POSINT:clientport}\])? %{DATA:errorcode}: %{GREEDYDATA:message})grok"},
    {"HTTPDATE", R"grok(%{MONTHDAY}/%{MONTH}/%{YEAR}:%{TIME} %{INT})grok"},
    {"HTTPDERROR_DATE",
     R"grok(%{DAY} %{MONTH} %{MONTHDAY} %{TIME} %{YEAR})grok"},
    {"HTTPDUSER", R"grok(%{EMAILADDRESS}|%{USER})grok"},
    {"HTTPD_ERRORLOG", R"grok(%{HTTPD20_ERRORLOG}|%{HTTPD24_ERRORLOG})grok"},
    {"INT", R"grok((?:[+-]?(?:[0-9]+)))grok"},
    {"IP", R"grok((?:%{IPV6}|%{IPV4}))grok"},
    {"IPORHOST", R"grok((?:%{IP}|%{HOSTNAME}))grok"},
    {"IPV4",
     R"grok((?:(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.){3}(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?))grok"},
    {"IPV6",
     R"grok((?:(?:(?:[0-9A-Fa-f]{1,4}:){7}(?:[0-9A-Fa-f]{1,4}|:))|(?:(?:[0-9A-Fa-f]{1,4}:){6}(?::[0-9A-Fa-f]{1,4}|(?:(?:25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(?:\.(?:25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3})|:))|(?:(?:[0-9A-Fa-f]{1,4}:){5}(?:(?:(?::[0-9A-Fa-f]{1,4}){1,2})|:(?:(?:25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(?:\.(?:25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3})|:))|(?:(?:[0-9A-Fa-f]{1,4}:){4}(?:(?:(?::[0-9A-Fa-f]{1,4}){1,3})|(?:(?::[0-9A-Fa-f]{1,4})?:(?:(?:25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(?:\.(?:25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}))|:))|(?:(?:[0-9A-Fa-f]{1,4}:){3}(?:(?:(?::[0-9A-Fa-f]{1,4}){1,4})|(?:(?::[0-9A-Fa-f]{1,4}){0,2}:(?:(?:25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(?:\.(?:25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}))|:))|(?:(?:[0-9A-Fa-f]{1,4}:){2}(?:(?:(?::[0-9A-Fa-f]{1,4}){1,5})|(?:(?::[0-9A-Fa-f]{1,4}){0,3}:(?:(?:25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(?:\.(?:25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}))|:))|(?:(?:[0-9A-Fa-f]{1,4}:){1}(?:(?:(?::[0-9A-Fa-f]{1,4}){1,6})|(?:(?::[0-9A-Fa-f]{1,4}){0,4}:(?:(?:25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(?:\.(?:25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}))|:))|(?::(?:(?:(?::[0-9A-Fa-f]{1,4}){1,7})|(?:(?::[0-9A-Fa-f]{1,4}){0,5}:(?:(?:25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(?:\.(?:25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}))|:)))(?:%.+)?)grok"},
    {"ISO8601_SECOND", R"grok((?:%{SECOND}|60))grok"},
    {"ISO8601_TIMEZONE", R"grok((?:Z|[+-]%{HOUR}(?::?%{MINUTE})))grok"},
    {"LOGLEVEL",
     R"grok((?:[Aa]lert|ALERT|[Tt]race|TRACE|[Dd]ebug|DEBUG|[Nn]otice|NOTICE|[Ii]nfo|INFO|[Ww]arn?(?:ing)?|WARN?(?:ING)?|[Ee]rr?(?:or)?|ERR?(?:OR)?|[Cc]rit?(?:ical)?|CRIT?(?:ICAL)?|[Ff]atal|FATAL|[Ss]evere|SEVERE|EMERG(?:ENCY)?|[Ee]merg(?:ency)?))grok"},
    {"MAC", R"grok((?:%{CISCOMAC}|%{WINDOWSMAC}|%{COMMONMAC}))grok"},
    {"MINUTE", R"grok((?:[0-5][0-9]))grok"},
    {"MONTH",
     R"grok(\b(?:Jan(?:uary|uar)?|Feb(?:ruary|ruar)?|M(?:a|ä)?r(?:ch|z)?|Apr(?:il)?|Ma(?:y|i)?|Jun(?:e|i)?|Jul(?:y)?|Aug(?:ust)?|Sep(?:tember)?|O(?:c|k)?t(?:ober)?|Nov(?:ember)?|De(?:c|z)(?:ember)?)\b)grok"},
    {"MONTHDAY", R"grok((?:(?:0[1-9])|(?:[12][0-9])|(?:3[01])|[1-9]))grok"},
    {"MONTHNUM", R"grok((?:0?[1-9]|1[0-2]))grok"},
    {"MONTHNUM2", R"grok((?:0[1-9]|1[0-2]))grok"},
    {"NONNEGINT", R"grok(\b(?:[0-9]+)\b)grok"},
    {"NOTSPACE", R"grok(\S+)grok"},
    {"NUMBER", R"grok((?:%{BASE10NUM}))grok"},
    {"PATH", R"grok((?:%{UNIXPATH}|%{WINPATH}))grok"},
    {"POSINT", R"grok(\b(?:[1-9][0-9]*)\b)grok"},
    {"PROG", R"grok([\x21-\x5a\x5c\x5e-\x7e]+)grok"},
    {"QS", R"grok(%{QUOTEDSTRING})grok"},
    {"QUOTEDSTRING",
     R"grok("(?:[^"\\]*(?:\\.[^"\\]*)*)"|\'(?:[^\'\\]*(?:\\.[^\'\\]*)*)\')grok"},
    {"SECOND", R"grok((?:(?:[0-5]?[0-9]|60)(?:[:.,][0-9]+)?))grok"},
    {"SPACE", R"grok(\s*)grok"},
    {"SYSLOGBASE",
     R"grok(%{SYSLOGTIMESTAMP:timestamp} (?:%{SYSLOGFACILITY} )?%{SYSLOGHOST:logsource} %{SYSLOGPROG}:)grok"},
    {"SYSLOGFACILITY",
     R"grok(<%{NONNEGINT:facility}.%{NONNEGINT:priority}>)grok"},
    {"SYSLOGHOST", R"grok(%{IPORHOST})grok"},
    {"SYSLOGPROG", R"grok(%{PROG:program}(?:\[%{POSINT:pid}\])?)grok"},
    {"SYSLOGTIMESTAMP", R"grok(%{MONTH} +%{MONTHDAY} %{TIME})grok"},
    {"TIME",
     R"grok((?:[^0-9]?)%{HOUR}:%{MINUTE}(?::%{SECOND})(?:[^0-9]?))grok"},
    {"TIMESTAMP_ISO8601",
     R"grok(%{YEAR}-%{MONTHNUM}-%{MONTHDAY}[T ]%{HOUR}:?%{MINUTE}(?::?%{SECOND})?%{ISO8601_TIMEZONE}?)grok"},
    {"TTY", R"grok((?:/dev/(?:pts|tty(?:[pq])?)(?:\w+)?/?(?:[0-9]+)))grok"},
    {"TZ", R"grok((?:[PMCE][SD]T|UTC))grok"},
    {"UNIXPATH", R"grok((?:/[\w_%!$@:.,-]?/?)(?:\S+)?)grok"},
    {"URI",
     R"grok(%{URIPROTO}://(?:%{USER}(?::[^@]*)?@)?(?:%{URIHOST})?(?:%{URIPATHPARAM})?)grok"},
    {"URIHOST", R"grok(%{IPORHOST}(?::%{POSINT:port})?)grok"},
    {"URIPARAM", R"grok(\?[A-Za-z0-9$.+!*'|(){},~@#%&/=:;_?\-\[\]<>]*)grok"},
    {"URIPATH", R"grok((?:/[A-Za-z0-9$.+!*'(){},~:;=@#%_\-]*)+)grok"},
    {"URIPATHPARAM", R"grok(%{URIPATH}(?:%{URIPARAM})?)grok"},
    {"URIPROTO", R"grok([A-Za-z]+(?:\+[A-Za-z+]+)?)grok"},
    {"USER", R"grok(%{USERNAME})grok"},
    {"USERNAME", R"grok([a-zA-Z0-9._-]+)grok"},
    {"UUID", R"grok([A-Fa-f0-9]{8}-(?:[A-Fa-f0-9]{4}-){3}[A-Fa-f0-9]{12})grok"},
    {"WINDOWSMAC", R"grok((?:(?:[A-Fa-f0-9]{2}-){5}[A-Fa-f0-9]{2}))grok"},
    {"WINPATH", R"grok((?:[A-Za-z]:|\\)(?:\\[^\\?*]*)+)grok"},
    {"WORD", R"grok(\b\w+\b)grok"},
    {"YEAR", R"grok((?:\d\d){1,2})grok"},
}};

// Compares each name with its neighbour by a strict less-than, so an equal pair fails just like a
// misplaced one. The order is by bytes: DATESTAMP_RFC822 comes before DATE_EU because 'S' is less
// than '_'. Rows missing against kDefaultPatternCount are caught as well, since std::array fills
// them with empty names, which cannot follow "YEAR".
constexpr bool SortedAndUnique() {
  for (size_t i = 1; i < kDefinitions.size(); ++i) {
    if (!(kDefinitions[i - 1].name < kDefinitions[i].name)) return false;
  }
  return true;
}
// Runs at compile time, so a misplaced or repeated row stops the build. Uniqueness matters to
// Init, where emplace would silently drop the second row of a name.
static_assert(SortedAndUnique(), "default patterns must be sorted and unique");

// Definitions scripts give the names the log-layout readers rely on.
constexpr Definition kAlternatives[] = {
    {"APPDATE", R"grok(%{YEAR}[./]%{MONTHNUM}[./]%{MONTHDAY} %{TIME})grok"},
    {"QUEUEID", R"grok([0-9A-F]{10,11})grok"},
    {"UPBLOCK", R"grok((upstream: "%{GREEDYDATA:upstream}", )?)grok"},
    {"UPBLOCK", R"grok((?:upstream: "%{GREEDYDATA:upstream}", )?)grok"},
    {"date2", R"grok(%{YEAR}[./]%{MONTHNUM}[./]%{MONTHDAY} %{TIME})grok"},
    {"date2", R"grok(%{MONTHDAY} %{MONTH} %{YEAR}?%{TIME})grok"},
    {"log_date",
     R"grok(%{YEAR}-%{MONTHNUM}-%{MONTHDAY}%{SPACE}%{HOUR}:%{MINUTE}:%{SECOND}%{SPACE}(?:CST|UTC))grok"},
    {"olf_time", R"grok(%{MONTHDAY}-%{MONTH}-%{YEAR} %{TIME})grok"},
    {"solrReporter", R"grok([\w.]+)grok"},
    {"solrReporter", R"grok([A-Za-z0-9_.]+)grok"},
    {"solrReporter", R"grok((?:[.\w\d]+))grok"},
    {"status", R"grok((LOG|ERROR|FATAL|PANIC|WARNING|NOTICE|INFO))grok"},
};

// Everything the accessors serve, filled in one go by Init. The std::less<> comparators let the
// maps be searched with a string_view without building a std::string for each lookup.
struct Tables {
  // Name to its accepted texts, normalised, each once.
  std::map<std::string, std::vector<std::string>, std::less<>> alternatives;
  // Texts as written in the table, with their %{...} references still in place.
  std::map<std::string, std::string, std::less<>> definitions;
  // The same patterns after their references have been expanded, made from definitions.
  PatternMap denormalized;
};

// Null until Init has finished. Like the flag below it is initialised at compile time, so an
// accessor also works when called from another file's static initialiser.
Tables* tables = nullptr;
// Guards the single build of the tables; it must stay the only way to the assignment of the
// pointer above.
std::once_flag tables_once;

// Once call_once in Init returns, the build is complete and visible to this thread, so the pointer
// can be read without a lock and is not null.
const Tables& Get() {
  Init();
  return *tables;
}

}  // namespace

// May be called any number of times and from several threads: one call builds the tables while the
// others wait for it. Nothing called from the lambda may use the accessors below, because Get
// would enter the same call_once again before it has finished.
void Init() {
  std::call_once(tables_once, [] {
    // Leaked on purpose: the tables live for the whole process and are read
    // by threads that may outlive static destruction.
    auto* t = new Tables;
    // Names may repeat in this table, unlike in kDefinitions: solrReporter has three rows, and all
    // of them feed one list.
    for (const Definition& d : kAlternatives) {
      // The first row of a name creates its empty list here, and later rows find that list again.
      std::vector<std::string>& texts = t->alternatives[std::string(d.name)];
      // Normalised before the comparison, so rows that differ only in ways the normalisation
      // removes are stored once. A text to be checked against these lists has to be normalised the
      // same way first.
      std::string text = NormalizeAnonymousCaptures(d.text);
      // A linear search is enough for lists of at most three texts, and it keeps them in table
      // order.
      if (std::find(texts.begin(), texts.end(), text) == texts.end()) {
        texts.push_back(std::move(text));
      }
    }
    // The map must be full before the expansion below, since rows refer to names further down:
    // COMBINEDAPACHELOG near the top uses QS, and SYSLOGBASE uses SYSLOGTIMESTAMP.
    for (const Definition& d : kDefinitions) {
      t->definitions.emplace(std::string(d.name), std::string(d.text));
    }
    // Expansion errors are dropped: a definition that failed to expand would
    // only be missing from the map (none does; the tests hold all 78).
    t->denormalized = DenormalizePatternsFromMap(t->definitions).patterns;
    // Assigned last, so the pointer is either null or leads to complete tables.
    tables = t;
  });
}

// Returns the normalised texts for a name, or null when the name has no alternatives. For "date2"
// the list comes from its two rows. The list belongs to the shared tables, so the caller must not
// free it and may keep the pointer.
const std::vector<std::string>* AcceptedAlternativeDefinitions(
    std::string_view name) {
  const Tables& t = Get();
  auto it = t.alternatives.find(name);
  return it == t.alternatives.end() ? nullptr : &it->second;
}

// Returns the unexpanded text, or null for an unknown name: "IP" gives (?:%{IPV6}|%{IPV4}) with
// both references intact. Names are compared byte by byte, so "ip" finds nothing. The pointer
// stays valid like the one above.
const std::string* DefaultPatternDefinition(std::string_view name) {
  const Tables& t = Get();
  auto it = t.definitions.find(name);
  return it == t.definitions.end() ? nullptr : &it->second;
}

// Copies the whole map on each call, so the caller can add or replace definitions without touching
// the shared table. For a single name DefaultPatternDefinition avoids that cost.
std::map<std::string, std::string, std::less<>> CopyDefalutPatterns() {
  return Get().definitions;
}

// Gives the shared map itself without a copy, which suits callers that only read, on any thread.
const PatternMap& DenormalizedDefaultPatterns() { return Get().denormalized; }

// For callers that want to add or replace entries: the returned map is their own, and the shared
// one keeps its entries.
PatternMap CopyDenormalizedDefalutPatterns() { return Get().denormalized; }

}  // namespace quorvane::grok
