/*
 * Holds the default JSON text of one module as a compile-time constant and hands it out under the
 * key "ProcessAnalysis". The text is a raw string literal, so the compiler leaves backslashes
 * alone: one added to a pattern reaches the JSON parser as typed and must be doubled there to
 * stand for itself. Nothing here parses the text, so a stray or missing comma still compiles and
 * shows only when the JSON is read. The constant never changes at run time; each caller works on
 * its own copy.
 */
#include "config/embedded_config.h"

namespace vx {
namespace {

// Written to disk byte for byte on a module's first start. The blank lines
// between the process name groups are part of the text (the first four hold
// four blanks each): keep the literal exactly as it is.
constexpr std::string_view kProcessAnalysisDefaults = R"json({
    "core": {
        "module_enabled": 0,
        "python_process_enabled": 1,
        "is_enabled_auditd": 1,
        "process_names": [
            "/usr/bin/php",
            "/usr/bin/php-cgi",
            "/usr/local/bin/php",
            "/usr/local/bin/php-cgi",
            "/usr/local/bin/lsphp",
            "/usr/bin/lsphp",
            "/usr/local/cpanel/3rdparty/perl/536/bin/perl",
    
            "/opt/plesk/php/5.3/bin/php",
            "/opt/plesk/php/5.4/bin/php",
            "/opt/plesk/php/5.5/bin/php",
            "/opt/plesk/php/5.6/bin/php",
            "/opt/plesk/php/7.0/bin/php",
            "/opt/plesk/php/7.1/bin/php",
            "/opt/plesk/php/7.2/bin/php",
            "/opt/plesk/php/7.3/bin/php",
            "/opt/plesk/php/7.4/bin/php",
            "/opt/plesk/php/8.0/bin/php",
            "/opt/plesk/php/8.1/bin/php",
            "/opt/plesk/php/8.2/bin/php",
            "/opt/plesk/php/8.3/bin/php",
            "/opt/plesk/php/8.4/bin/php",
    
            "/bin/php",
            "/bin/php-cgi",
            "/usr/sbin/php",
            "/usr/sbin/php-cgi",
    
            "/usr/bin/php5.3",
            "/usr/bin/php5.4",
            "/usr/bin/php5.5",
            "/usr/bin/php5.6",
            "/usr/bin/php7.0",
            "/usr/bin/php7.1",
            "/usr/bin/php7.2",
            "/usr/bin/php7.3",
            "/usr/bin/php7.4",
            "/usr/bin/php8.0",
            "/usr/bin/php8.1",
            "/usr/bin/php8.2",
            "/usr/bin/php8.3",
            "/usr/bin/php8.4",
    
            "/usr/local/php5.3/bin/php",
            "/usr/local/php5.4/bin/php",
            "/usr/local/php5.5/bin/php",
            "/usr/local/php5.6/bin/php",
            "/usr/local/php7.0/bin/php",
            "/usr/local/php7.1/bin/php",
            "/usr/local/php7.2/bin/php",
            "/usr/local/php7.3/bin/php",
            "/usr/local/php7.4/bin/php",
            "/usr/local/php8.0/bin/php",
            "/usr/local/php8.1/bin/php",
            "/usr/local/php8.2/bin/php",
            "/usr/local/php8.3/bin/php",
            "/usr/local/php8.4/bin/php",

            "/usr/local/lsws/lsphp53/bin/lsphp",
            "/usr/local/lsws/lsphp54/bin/lsphp",
            "/usr/local/lsws/lsphp55/bin/lsphp",
            "/usr/local/lsws/lsphp56/bin/lsphp",
            "/usr/local/lsws/lsphp70/bin/lsphp",
            "/usr/local/lsws/lsphp71/bin/lsphp",
            "/usr/local/lsws/lsphp72/bin/lsphp",
            "/usr/local/lsws/lsphp73/bin/lsphp",
            "/usr/local/lsws/lsphp74/bin/lsphp",
            "/usr/local/lsws/lsphp80/bin/lsphp",
            "/usr/local/lsws/lsphp81/bin/lsphp",
            "/usr/local/lsws/lsphp82/bin/lsphp",
            "/usr/local/lsws/lsphp83/bin/lsphp",
            "/usr/local/lsws/lsphp84/bin/lsphp",

            "/opt/cpanel/ea-php54/root/usr/bin/php-cgi",
            "/opt/cpanel/ea-php55/root/usr/bin/php-cgi",
            "/opt/cpanel/ea-php56/root/usr/bin/php-cgi",
            "/opt/cpanel/ea-php70/root/usr/bin/php-cgi",
            "/opt/cpanel/ea-php71/root/usr/bin/php-cgi",
            "/opt/cpanel/ea-php72/root/usr/bin/php-cgi",
            "/opt/cpanel/ea-php73/root/usr/bin/php-cgi",
            "/opt/cpanel/ea-php74/root/usr/bin/php-cgi",
            "/opt/cpanel/ea-php80/root/usr/bin/php-cgi",
            "/opt/cpanel/ea-php81/root/usr/bin/php-cgi",
            "/opt/cpanel/ea-php82/root/usr/bin/php-cgi",
            "/opt/cpanel/ea-php83/root/usr/bin/php-cgi",
            "/opt/cpanel/ea-php84/root/usr/bin/php-cgi",

            "/opt/cpanel/ea-php54/root/usr/bin/php",
            "/opt/cpanel/ea-php55/root/usr/bin/php",
            "/opt/cpanel/ea-php56/root/usr/bin/php",
            "/opt/cpanel/ea-php70/root/usr/bin/php",
            "/opt/cpanel/ea-php71/root/usr/bin/php",
            "/opt/cpanel/ea-php72/root/usr/bin/php",
            "/opt/cpanel/ea-php73/root/usr/bin/php",
            "/opt/cpanel/ea-php74/root/usr/bin/php",
            "/opt/cpanel/ea-php80/root/usr/bin/php",
            "/opt/cpanel/ea-php81/root/usr/bin/php",
            "/opt/cpanel/ea-php82/root/usr/bin/php",
            "/opt/cpanel/ea-php83/root/usr/bin/php",
            "/opt/cpanel/ea-php84/root/usr/bin/php"
        ],
        "excluded_commands": [
            "php.*artisan ",
            "magento .*cron:run",
            "wp-toolkit/plib/vendor/wp-cli/wpt-wp-cli.php",
            "wp-cron.php",
            "crons/cron.php"
        ],
        "excluded_users": [
            "root",
            "wp-toolkit",
            "vantrixo",
            "psaadm",
            "roundcube_sysuser"
        ]
    }
})json";

}  // namespace

// Builds a fresh map on each call and keeps no state, so threads may call it at the same time and
// change their result without touching the constant. A name absent from the map has no default
// text: look it up with find or contains, since operator[] would insert an empty string that then
// passes for a default. Another module needs its own constant and one more pair here. The map
// sorts by key whatever the order of the pairs, and of two pairs with the same key it keeps the
// first.
std::map<std::string, std::string> GetEmbeddedConfigs() {
  // The std::string is spelled out because a string_view does not convert to a string implicitly.
  // It copies the view's characters exactly, from the opening brace to the closing one, so the
  // text ends without a line break. The view took its length from the first NUL of the literal,
  // which means that a NUL inside the text would cut it short.
  return {{"ProcessAnalysis", std::string(kProcessAnalysisDefaults)}};
}

}  // namespace vx
