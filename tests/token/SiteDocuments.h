// Pages written the way sites' templates write them, with what they carry
// in their own bytes: a logo as a data: image, an encoding of their own, a
// table footer written before its rows, the named entities of their
// doctype. Each is built from its parts so that a test can mark a text
// (<mark>) where it measures.
#pragma once

#include <string>

namespace sitedocs {

// A coat of arms, 24 x 30 pixels, as a PNG.
inline const std::string COAT_OF_ARMS_PNG64 =
    "iVBORw0KGgoAAAANSUhEUgAAABgAAAAeCAIAAAC5TEmyAAAAKklEQVR42mP4TwQ4IaBHEDGMGjRq0KhBI9UgYhQRY9moQaMGjRo0Ug0CAL"
    "azpIQ+asOHAAAAAElFTkSuQmCC";

// A bank's logo, 60 x 40, as SVG text.
inline const std::string BANK_LOGO_SVG =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"60\" height=\"40\" viewBox=\"0 0 60 40\">"
    "<defs><linearGradient id=\"g\"><stop offset=\"0\" stop-color=\"#003366\"/><stop offset=\"1\" "
    "stop-color=\"#0066cc\"/></linearGradient></defs><rect width=\"60\" height=\"40\" fill=\"url(#g)\"/>"
    "<circle cx=\"30\" cy=\"20\" r=\"12\" fill=\"#ffffff\"/></svg>";

// A town's login form: XHTML 1.0 Strict in ISO-8859-1, its coat of arms
// inside the page. The person's name, marked, is "Gerhard Schröder".
inline std::string TownLoginForm()
{
    return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
           "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\" "
           "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd\">\n"
           "<html xmlns=\"http://www.w3.org/1999/xhtml\" xml:lang=\"de\" lang=\"de\">\n<head>\n"
           "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=ISO-8859-1\" />\n"
           "<title>Anmeldung B\xfcrgerservice</title>\n</head>\n<body>\n"
           "<p><img src=\"data:image/png;base64," +
           COAT_OF_ARMS_PNG64 +
           "\" width=\"24\" height=\"30\" alt=\"\" /></p>\n"
           "<h1>B\xfcrgerservice der Stadtgemeinde Sch\xf6nau</h1>\n"
           "<p>Mit dieser Signatur melden Sie sich an als: <mark>Gerhard Schr\xf6" "der</mark></p>\n"
           "<p>Gesch\xe4" "ftszahl: BS-2024-\xa7" "17</p>\n</body>\n</html>\n";
}

// A bank's HTML5 transfer confirmation in windows-1252 (the euro sign is
// byte 0x80), its logo an SVG picture inside the page.
inline std::string BankTransfer()
{
    return "<!DOCTYPE html>\n<html lang=\"de\">\n<head>\n<meta charset=\"windows-1252\">\n"
           "<title>\xdc" "berweisung</title>\n</head>\n<body>\n"
           "<p><img src=\"data:image/svg+xml;utf8," +
           [] {
               // As templates write it: the text percent-encoded where it must be.
               std::string out;
               for (char c : BANK_LOGO_SVG)
                   out += c == '"' ? std::string("'") : c == '#' ? std::string("%23") : std::string(1, c);
               return out;
           }() +
           "\" alt=\"\"></p>\n<h1>\xdc" "berweisungsbest\xe4tigung</h1>\n"
           "<table>\n<tr><td>Empf\xe4nger</td><td>Hausverwaltung M\xfcller</td></tr>\n"
           "<tr><td>Betrag</td><td><mark>1.250,00 \x80</mark></td></tr>\n</table>\n</body>\n</html>\n";
}

// An insurance policy in XHTML 1.0 Transitional (UTF-8), its cost table's
// footer written before its body, as XHTML 1.0 makes a site write it, and
// a dash and euro signs as named entities. mark: "sum" marks the footer's
// total, "last" the body's last amount.
inline std::string InsurancePolicy(const std::string& mark = "sum")
{
    const auto marked = [&mark](const std::string& which, const std::string& text) {
        return mark == which ? "<mark>" + text + "</mark>" : text;
    };
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
           "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">\n"
           "<html xmlns=\"http://www.w3.org/1999/xhtml\" xml:lang=\"de\" lang=\"de\">\n"
           "<head><title>Polizze 4711</title></head>\n<body>\n"
           "<h1>Haushaltsversicherung &ndash; Polizze 4711</h1>\n"
           "<p>Laufzeit 1.&nbsp;1.&nbsp;2025&ndash;31.&nbsp;12.&nbsp;2027 &middot; Pr&auml;mie &sect;&nbsp;3</p>\n"
           "<table border=\"1\" cellpadding=\"4\">\n"
           "<thead><tr><th>Leistung</th><th>Pr&auml;mie</th></tr></thead>\n"
           "<tfoot><tr><td>Summe monatlich</td><td>" + marked("sum", "36,00 &euro;") + "</td></tr></tfoot>\n"
           "<tbody>\n<tr><td>Feuer</td><td>12,00 &euro;</td></tr>\n<tr><td>Leitungswasser</td><td>9,00 &euro;</td></tr>\n"
           "<tr><td>Sturm</td><td>8,00 &euro;</td></tr>\n<tr><td>Einbruchdiebstahl</td><td>" +
           marked("last", "7,00 &euro;") + "</td></tr>\n</tbody>\n</table>\n</body>\n</html>\n";
}

// A consent form in HTML, its encoding ISO-8859-15 named by http-equiv (the
// euro sign is byte 0xA4), its seal inside the page.
inline std::string ConsentForm()
{
    return "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\" "
           "\"http://www.w3.org/TR/html4/loose.dtd\">\n<html>\n<head>\n"
           "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=ISO-8859-15\">\n"
           "<title>Einwilligungserkl\xe4rung</title>\n</head>\n<body>\n"
           "<p><img src=\"data:image/png;base64," +
           COAT_OF_ARMS_PNG64 +
           "\" width=\"24\" height=\"30\" alt=\"\"></p>\n<h2>Einwilligungserkl\xe4rung</h2>\n"
           "<p>Ich willige ein, dass meine Daten gem\xe4\xdf &sect; 7 verarbeitet werden. "
           "Bearbeitungsgeb\xfchr: <mark>15,00 \xa4</mark></p>\n</body>\n</html>\n";
}

}  // namespace sitedocs
