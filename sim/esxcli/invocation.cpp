// A command's options as esxcli reads them, and its <execute> expanded into
// an argument list without a shell.
#include "esxcli_sim.h"

namespace zul::esxcli_sim {

namespace {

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

std::string option_names(const Parameter &p) {
    return (p.shortname.empty() ? "" : "-" + p.shortname + "|") + "--" + p.name;
}

} // namespace

bool parse_options(const ExtCommand &c, const std::vector<std::string> &args, Values &values,
                   std::string &error) {
    values.clear();
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        const Parameter *p = nullptr;
        std::optional<std::string> inline_value;
        if (a.starts_with("--")) {
            const auto eq = a.find('=');
            p = by_long(c, a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2));
            if (eq != std::string::npos) inline_value = a.substr(eq + 1);
        } else if (a.size() >= 2 && a[0] == '-') {
            p = by_short(c, a.substr(1));
        }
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
            if (!inline_value || *inline_value == "true") values[p->name] = {"true"};
            continue;
        }
        if (!inline_value) {
            if (i + 1 >= args.size()) {
                error = "Missing value for option " + option_names(*p);
                return false;
            }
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

class Expander {
  public:
    Expander(const Values &values, std::string &error) : values_(values), error_(error) {}

    // Expands text into argv; words split at blanks outside ${...}.
    bool expand(std::string_view text, std::vector<std::string> &argv) {
        std::string word;
        bool in_word = false;
        std::size_t i = 0;
        while (i < text.size()) {
            const char ch = text[i];
            if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r') {
                if (in_word) argv.push_back(word);
                word.clear();
                in_word = false;
                ++i;
                continue;
            }
            const bool is_val = text.substr(i).starts_with("$val{");
            const bool is_if = text.substr(i).starts_with("$if{");
            if (!is_val && !is_if) {
                word += ch;
                in_word = true;
                ++i;
                continue;
            }
            const std::size_t open = i + (is_val ? 5 : 4);
            const std::size_t close = matching(text, open);
            if (close == std::string_view::npos) {
                error_ = "unterminated " + std::string(is_val ? "$val{" : "$if{") + " in <execute>";
                return false;
            }
            const std::string_view inner = text.substr(open, close - open);
            i = close + 1;
            if (is_val) {
                const std::string name(trim(inner));
                const auto it = values_.find(name);
                const bool alone = !in_word && (i >= text.size() || text[i] == ' ');
                if (it != values_.end() && it->second.size() > 1 && alone) {
                    for (const auto &v : it->second)
                        argv.push_back(v);
                    continue;
                }
                if (it != values_.end() && !it->second.empty()) word += it->second.front();
                in_word = true;
            } else {
                const auto comma = inner.find(',');
                if (comma == std::string_view::npos) {
                    error_ = "$if{} without a comma in <execute>";
                    return false;
                }
                const std::string name(trim(inner.substr(0, comma)));
                if (!values_.contains(name)) continue;
                // The text of $if{} is expanded as words of its own.
                if (in_word) argv.push_back(word);
                word.clear();
                in_word = false;
                if (!expand(inner.substr(comma + 1), argv)) return false;
            }
        }
        if (in_word) argv.push_back(word);
        return true;
    }

  private:
    static std::size_t matching(std::string_view text, std::size_t from) {
        int depth = 1;
        for (std::size_t j = from; j < text.size(); ++j) {
            if (text[j] == '{') ++depth;
            if (text[j] == '}' && --depth == 0) return j;
        }
        return std::string_view::npos;
    }

    static std::string_view trim(std::string_view s) {
        while (!s.empty() && s.front() == ' ')
            s.remove_prefix(1);
        while (!s.empty() && s.back() == ' ')
            s.remove_suffix(1);
        return s;
    }

    const Values &values_;
    std::string &error_;
};

} // namespace

bool expand_execute(std::string_view execute, const Values &values, std::vector<std::string> &argv,
                    std::string &error) {
    argv.clear();
    Expander e(values, error);
    if (!e.expand(execute, argv)) return false;
    if (argv.empty()) {
        error = "<execute> expands to nothing";
        return false;
    }
    return true;
}

} // namespace zul::esxcli_sim
