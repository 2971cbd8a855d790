// A command's options as esxcli reads them, and its <execute> line: the
// values put in as text, then split into words by the shell's quoting rules
// (single quotes, double quotes, backslash) with nothing expanded or run.
#include "esxcli_sim.h"

namespace zul::esxcli_sim {

namespace {

// The match is on the full name, with no abbreviations. The pointer returned leads into
// c.parameters, so it holds only while the command lives unchanged.
const Parameter *by_long(const ExtCommand &c, std::string_view name) {
    for (const auto &p : c.parameters) {
        if (p.name == name) return &p;
    }
    return nullptr;
}

const Parameter *by_short(const ExtCommand &c, std::string_view name) {
    for (const auto &p : c.parameters) {
        if (!p.shortname.empty() && p.shortname == name) return &p;
    }
    return nullptr;
}

// Shortname d and name depot give "-d|--depot"; a parameter without a shortname gives its long
// form alone.
std::string option_names(const Parameter &p) {
    return (p.shortname.empty() ? "" : "-" + p.shortname + "|") + "--" + p.name;
}

} // namespace

// Values are keyed by the long name whichever form was typed, so later lookups need one key. Once
// this returns true, a required parameter has at least one value, which the software commands rely
// on when they call values.at(). On false, values may still hold the options read before the
// error.
bool parse_options(const ExtCommand &c, const std::vector<std::string> &args, Values &values,
                   std::string &error) {
    values.clear();
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        const Parameter *p = nullptr;
        std::optional<std::string> inline_value;
        if (a.starts_with("--")) {
            const auto eq = a.find('=');
            // In --depot=/a.zip the '=' is at 7, so the name is the 5 characters from 2.
            p = by_long(c, a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2));
            // The split is at the first '=', so a value may hold more of them, and --name= gives
            // an empty value rather than a missing one.
            if (eq != std::string::npos) inline_value = a.substr(eq + 1);
        } else if (a.size() >= 2 && a[0] == '-') {
            p = by_short(c, a.substr(1));
        }
        // A bare word or a lone "-" leaves p null as well, so it is refused here: there are no
        // positional arguments.
        if (p == nullptr) {
            error = "Invalid option " + a;
            return false;
        }
        if (values.contains(p->name) && p->type != "string-list") {
            error = "Option " + option_names(*p) + " is given more than once";
            return false;
        }
        if (p->type == "flag") {
            if (inline_value && *inline_value != "true" && *inline_value != "false") {
                error = "Option " + option_names(*p) + " is a flag: true or false";
                return false;
            }
            // A flag set to false leaves no entry, so $if{} and contains() see it as not given.
            if (!inline_value || *inline_value == "true") values[p->name] = {"true"};
            continue;
        }
        if (!inline_value) {
            if (i + 1 >= args.size()) {
                error = "Missing value for option " + option_names(*p);
                return false;
            }
            // The next word is the value whatever it starts with; ++i keeps the loop from reading
            // it again as an option.
            inline_value = args[++i];
        }
        values[p->name].push_back(*inline_value);
    }
    for (const auto &p : c.parameters) {
        if (p.required && !values.contains(p.name)) {
            error = "Missing required parameter " + option_names(p);
            return false;
        }
    }
    return true;
}

namespace {

constexpr bool is_blank(char ch) { return ch == ' ' || ch == '\t' || ch == '\n'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && s.front() == ' ')
        s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ')
        s.remove_suffix(1);
    return s;
}

// The closing brace of a ${...} whose text starts at from, counting the
// braces nested inside; npos when there is none.
std::size_t matching_brace(std::string_view text, std::size_t from) {
    // The caller has already passed the opening brace, hence 1. For "$if{a,$val{a}}" with from 4,
    // the inner brace raises depth to 2, the one at 12 lowers it to 1 and the one at 13 ends the
    // search.
    int depth = 1;
    for (std::size_t j = from; j < text.size(); ++j) {
        if (text[j] == '{') ++depth;
        if (text[j] == '}' && --depth == 0) return j;
    }
    return std::string_view::npos;
}

// Replaces $val{} and $if{} in text, appending to line; depth bounds the
// $if{} nested in $if{}.
bool expand_into(std::string_view text, const Values &values, std::string &line, int depth,
                 std::string &error) {
    constexpr int kMaxDepth = 16;
    // The outermost call has depth 0, so 16 nested $if{} pass and the 17th is refused, which
    // bounds the recursion.
    if (depth > kMaxDepth) {
        error = "$if{} nested more than " + std::to_string(kMaxDepth) + " deep in <execute>";
        return false;
    }
    std::size_t i = 0;
    while (i < text.size()) {
        const std::string_view rest = text.substr(i);
        const bool is_val = rest.starts_with("$val{");
        const bool is_if = rest.starts_with("$if{");
        if (!is_val && !is_if) {
            line += text[i++];
            continue;
        }
        const std::size_t open = i + (is_val ? 5 : 4);
        const std::size_t close = matching_brace(text, open);
        if (close == std::string_view::npos) {
            error = "unterminated " + std::string(is_val ? "$val{" : "$if{") + " in <execute>";
            return false;
        }
        const std::string_view inner = text.substr(open, close - open);
        // Moved past the closing brace before the branches, so that a continue below resumes
        // behind the whole construct.
        i = close + 1;
        if (is_val) {
            // The values of a string list, one blank apart, as one line of
            // text holds them.
            const auto it = values.find(std::string(trim(inner)));
            // A name without a value expands to nothing and is no error. What is found goes to
            // line, which is not scanned again, so a "$val{" inside a value stays text.
            if (it == values.end()) continue;
            for (std::size_t k = 0; k < it->second.size(); ++k) {
                if (k != 0) line += ' ';
                line += it->second[k];
            }
            continue;
        }
        const auto comma = inner.find(',');
        if (comma == std::string_view::npos) {
            error = "$if{} without a comma in <execute>";
            return false;
        }
        // The test is whether the name has a value, not what the value is.
        if (!values.contains(std::string(trim(inner.substr(0, comma))))) continue;
        // The body keeps its blanks and later commas: "$if{unit, --unit=$val{unit}}" with unit M
        // gives " --unit=M", the blank parting it from the word before.
        if (!expand_into(inner.substr(comma + 1), values, line, depth + 1, error)) return false;
    }
    return true;
}

} // namespace

bool expand_line(std::string_view execute, const Values &values, std::string &line,
                 std::string &error) {
    line.clear();
    return expand_into(execute, values, line, 0, error);
}

bool split_words(std::string_view line, std::vector<std::string> &words, std::string &error) {
    words.clear();
    std::string word;
    bool in_word = false; // a quote pair makes a word, even an empty one
    std::size_t i = 0;
    const std::size_t n = line.size();
    while (i < n) {
        const char ch = line[i];
        if (is_blank(ch)) {
            // A moved-from string has no specified content, so the clear() below is needed before
            // the next word.
            if (in_word) words.push_back(std::move(word));
            word.clear();
            in_word = false;
            ++i;
            continue;
        }
        // A backslash and line end vanish together, starting no word.
        if (ch == '\\' && i + 1 < n && line[i + 1] == '\n') {
            i += 2;
            continue;
        }
        // Quotes do not end a word: a"b c"'d' comes out as the one word "ab cd".
        in_word = true;
        if (ch == '\'') {
            // Nothing is escaped inside single quotes, so the next one closes them even behind a
            // backslash.
            const std::size_t close = line.find('\'', i + 1);
            if (close == std::string_view::npos) {
                error = "unterminated single quote at byte " + std::to_string(i + 1);
                return false;
            }
            word.append(line.substr(i + 1, close - i - 1));
            i = close + 1;
        } else if (ch == '"') {
            std::size_t j = i + 1;
            for (;;) {
                if (j >= n) {
                    error = "unterminated double quote at byte " + std::to_string(i + 1);
                    return false;
                }
                const char c = line[j];
                if (c == '"') break;
                // Inside double quotes a backslash escapes only these; a
                // backslash and line end vanish together.
                if (c == '\\' && j + 1 < n &&
                    std::string_view("$`\"\\\n").find(line[j + 1]) != std::string_view::npos) {
                    if (line[j + 1] != '\n') word += line[j + 1];
                    j += 2;
                    continue;
                }
                // A backslash before a character outside that set is kept, and the character
                // follows on the next turn.
                word += c;
                ++j;
            }
            i = j + 1;
        } else if (ch == '\\' && i + 1 < n) {
            word += line[i + 1]; // any one character, taken as it is
            i += 2;
        } else {
            // A backslash that ends the line stands for itself, as in sh.
            word += ch;
            ++i;
        }
    }
    // The last word has no blank behind it to push it.
    if (in_word) words.push_back(std::move(word));
    return true;
}

bool expand_execute(std::string_view execute, const Values &values, std::vector<std::string> &argv,
                    std::string &error) {
    argv.clear();
    std::string line;
    if (!expand_line(execute, values, line, error)) return false;
    if (!split_words(line, argv, error)) {
        error = "<execute> line: " + error;
        // A quote that a value brought in ends the quoting of its $val{}:
        // the caller can mend that, so the value is named.
        for (const auto &[name, items] : values) {
            for (const std::string &item : items) {
                if (item.find_first_of("'\"") == std::string::npos) continue;
                error += ": the value of --";
                error += name;
                error += " holds a quote, which ends the quoting of its $val{} in the line; "
                         "give --";
                error += name;
                error += " without quotes";
                return false;
            }
        }
        return false;
    }
    if (argv.empty()) {
        error = "<execute> expands to nothing";
        return false;
    }
    return true;
}

} // namespace zul::esxcli_sim
