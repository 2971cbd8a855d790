// Reading a program's answer by the command's <output-spec>, and esxcli's
// simple and json formatters.
#include "esxcli_sim.h"
#include "xml_doc.h"

#include "esxcli/answer.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace zul::esxcli_sim {

namespace {

// These words serve twice: as the element name a value must have and as the text expected in a
// list's type attribute. Changing one changes which answers are accepted, not just the wording of
// errors.
const char *kind_name(Shape::Kind k) {
    switch (k) {
    case Shape::Kind::String: return "string";
    case Shape::Kind::Int: return "int";
    case Shape::Kind::Bool: return "bool";
    case Shape::Kind::Structure: return "structure";
    case Shape::Kind::List: return "list";
    }
    return "?";
}

// Walks the XML tree and the declared Shape side by side, recursing once per nested value. The
// first mismatch ends the whole walk with its message in the caller's error string, which has to
// outlive the reader.
class AnswerReader {
  public:
    explicit AnswerReader(std::string &error) : error_(error) {}

    // Returns false so that a check can report and leave in one statement. The where prefix is
    // dropped for the outermost value, which has no path.
    bool fail(const std::string &where, const std::string &what) {
        error_ = (where.empty() ? "" : where + ": ") + what;
        return false;
    }

    // Fills out from n if it matches shape. Fields and items are appended and never cleared, so
    // out has to start fresh, and after a false return it may be partly filled. where is the path
    // shown in errors: it grows with each level, as in "item 2, field 'name'".
    bool value(const xmlNode *n, const Shape &shape, const std::string &where, Value &out) {
        const std::string name = node_name(n);
        const std::string href = n->ns != nullptr && n->ns->href != nullptr
                                     ? reinterpret_cast<const char *>(n->ns->href)
                                     : "";
        if (href != zul::esxcli::kNamespace)
            return fail(where, "<" + name + "> is outside the esxcli namespace");
        if (name != kind_name(shape.kind))
            return fail(where, "<" + name + "> where <output-spec> declares <" +
                                   kind_name(shape.kind) + ">");
        out.kind = shape.kind;
        std::vector<const xmlNode *> kids;
        // Structures and lists refuse loose text by this flag. Scalars ignore it, since text is
        // their content, and look only at kids.
        const bool only_elements = element_children(n, kids);
        switch (shape.kind) {
        case Shape::Kind::String:
        case Shape::Kind::Int:
        case Shape::Kind::Bool: {
            if (!kids.empty())
                return fail(where, "<" + node_name(kids[0]) + "> inside <" + name + ">");
            out.text = node_text(n);
            if (shape.kind == Shape::Kind::Int) {
                const std::string &t = out.text;
                const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out.number);
                // The end check refuses trailing characters: "12x" parses as 12 but stops one
                // short of the end. from_chars also takes no leading blank or plus sign, and ec
                // reports a number too large for long long.
                if (t.empty() || ec != std::errc() || end != t.data() + t.size())
                    return fail(where, "<int> holds '" + t + "', not a whole number");
            } else if (shape.kind == Shape::Kind::Bool) {
                if (out.text != "true" && out.text != "false")
                    return fail(where, "<bool> holds '" + out.text + "', not true or false");
                out.flag = out.text == "true";
            }
            return true;
        }
        case Shape::Kind::Structure: {
            if (!only_elements) return fail(where, "text inside <structure>");
            std::string type;
            attribute(n, "typeName", type);
            if (type != shape.type_name)
                return fail(where, "structure typeName '" + type + "', <output-spec> declares '" +
                                       shape.type_name + "'");
            // One slot per declared field, at the same index as in shape.fields. The document may
            // give fields in any order: for declared a, b and a document with b, a, slot 1 fills
            // first, yet out.fields still comes out as a, b. An empty slot means not seen yet,
            // which serves both the duplicate and the missing check.
            std::vector<std::optional<Value>> got(shape.fields.size());
            for (const xmlNode *f : kids) {
                std::string fname;
                if (node_name(f) != "field" || !attribute(f, "name", fname))
                    return fail(where,
                                "<" + node_name(f) + "> inside <structure> is not a named <field>");
                // k ends at the declared field's index, or at the size when the name is not
                // declared. It then picks both the slot in got and the shape for the nested value.
                std::size_t k = 0;
                while (k < shape.fields.size() && shape.fields[k].name != fname)
                    ++k;
                if (k == shape.fields.size())
                    return fail(where, "field '" + fname + "' is not in the output-spec of " +
                                           shape.type_name);
                if (got[k]) return fail(where, "field '" + fname + "' comes twice");
                std::vector<const xmlNode *> v;
                if (!element_children(f, v) || v.size() != 1)
                    return fail(where, "field '" + fname + "' holds one value");
                Value fv;
                std::string here = where;
                if (!here.empty()) here += ", ";
                here.append("field '").append(fname).append("'");
                // The nested call has already written the error with the longer path, so it is
                // passed up untouched.
                if (!value(v[0], shape.fields[k].shape, here, fv)) return false;
                got[k] = std::move(fv);
            }
            // A host takes no structure without every declared field.
            for (std::size_t k = 0; k < shape.fields.size(); ++k) {
                if (!got[k])
                    return fail(where, "field '" + shape.fields[k].name + "' of " +
                                           shape.type_name + " is missing");
                out.fields.push_back({shape.fields[k].name, std::move(*got[k])});
            }
            return true;
        }
        case Shape::Kind::List: {
            if (!only_elements) return fail(where, "text inside <list>");
            std::string type;
            attribute(n, "type", type);
            // A list shape has to carry its element shape as item[0]; at() throws on one without
            // it.
            const Shape &item = shape.item.at(0);
            if (type != kind_name(item.kind))
                return fail(where, "list type '" + type + "', <output-spec> declares '" +
                                       kind_name(item.kind) + "'");
            for (const xmlNode *c : kids) {
                Value iv;
                // The item is not stored yet, so size() + 1 gives its position counted from one:
                // the first is "item 1".
                if (!value(c, item,
                           (where.empty() ? "" : where + ", ") + "item " +
                               std::to_string(out.items.size() + 1),
                           iv))
                    return false;
                out.items.push_back(std::move(iv));
            }
            return true;
        }
        }
        return false;
    }

  private:
    std::string &error_;
};

// Appends s as a quoted JSON string. Bytes from 0x80 up pass through unchanged, so UTF-8 text
// stays UTF-8.
void json_string(std::string &out, std::string_view s) {
    out += '"';
    for (const char ch : s) {
        // Where char is signed, a UTF-8 byte would be negative and fall under the control
        // character test below.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += ch;
            }
        }
    }
    out += '"';
}

// Writes the value on one line without a line end, recursing into fields and items in their stored
// order.
void json(std::string &out, const Value &v) {
    switch (v.kind) {
    case Shape::Kind::String: json_string(out, v.text); break;
    case Shape::Kind::Int: out += std::to_string(v.number); break;
    case Shape::Kind::Bool: out += v.flag ? "true" : "false"; break;
    case Shape::Kind::Structure: {
        out += '{';
        bool first = true;
        for (const auto &[name, fv] : v.fields) {
            if (!first) out += ", ";
            first = false;
            json_string(out, name);
            out += ": ";
            json(out, fv);
        }
        out += '}';
        break;
    }
    case Shape::Kind::List: {
        out += '[';
        for (std::size_t i = 0; i < v.items.size(); ++i) {
            if (i != 0) out += ", ";
            json(out, v.items[i]);
        }
        out += ']';
        break;
    }
    }
}

std::string scalar(const Value &v) {
    switch (v.kind) {
    case Shape::Kind::Int: return std::to_string(v.number);
    case Shape::Kind::Bool: return v.flag ? "true" : "false";
    default: return v.text;
    }
}

// Writes one line per scalar and recurses with a wider indent: six more blanks below a field's
// name, three more for a structure in a list. A top structure at 3 whose field holds a list of
// structures thus shows their fields at 3 + 6 + 3 = 12.
void simple(std::string &out, const Value &v, const std::string &indent) {
    switch (v.kind) {
    case Shape::Kind::Structure:
        for (const auto &[name, fv] : v.fields) {
            out += indent + name + ":";
            if (fv.kind == Shape::Kind::Structure || fv.kind == Shape::Kind::List) {
                out += "\n";
                simple(out, fv, indent + "      ");
            } else {
                out += " " + scalar(fv) + "\n";
            }
        }
        break;
    case Shape::Kind::List:
        for (const auto &item : v.items) {
            if (item.kind == Shape::Kind::Structure) {
                simple(out, item, indent + "   ");
                // A blank line follows every listed structure, the last one included.
                out += "\n";
            } else {
                out += indent + scalar(item) + "\n";
            }
        }
        break;
    default: out += indent + scalar(v) + "\n"; break;
    }
}

// Characters of valid UTF-8 text: bytes that do not continue a sequence.
std::size_t characters(std::string_view text) {
    std::size_t n = 0;
    for (const char c : text) {
        // Continuation bytes have the form 10xxxxxx. For the two bytes C3 A9, C3 counts and A9
        // does not, giving one character.
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    }
    return n;
}

// A cell: a scalar as the simple formatter writes it, a list of scalars
// joined by ", ", a structure by its fields' values.
std::string cell(const Value &v) {
    if (v.kind == Shape::Kind::List || v.kind == Shape::Kind::Structure) {
        std::string out;
        const auto add = [&out](const Value &part) {
            if (!out.empty()) out += ", ";
            out += cell(part);
        };
        // A value filled by AnswerReader has items or fields, not both, so only one of these loops
        // adds anything.
        for (const auto &item : v.items)
            add(item);
        for (const auto &f : v.fields)
            add(f.value);
        return out;
    }
    return scalar(v);
}

// Pads each cell but the last to its column and puts two blanks between columns. Widths 4 and 5
// with cells "ab" and "x" give "ab", two blanks of padding, two of gap, then "x". Each width must
// be at least its cell's character count, or the unsigned subtraction wraps round.
void table_line(std::string &out, const std::vector<std::string> &cells,
                const std::vector<std::size_t> &widths) {
    std::string line;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i != 0) line += "  ";
        line += cells[i];
        if (i + 1 < cells.size()) line.append(widths[i] - characters(cells[i]), ' ');
    }
    // Empty cells at the end of a row leave padding and gaps behind, which go here.
    while (!line.empty() && line.back() == ' ')
        line.pop_back();
    out += line + "\n";
}

} // namespace

// Checks the frame first, a namespaced <output> around a single value, then leaves that value to
// AnswerReader. error is written only on failure.
bool read_answer(std::string_view document, const Shape &shape, Value &value, std::string &error) {
    std::string parse_error;
    XmlDoc doc = parse_xml(document, parse_error);
    if (!doc) {
        error = "not well-formed XML: " + parse_error;
        return false;
    }
    const xmlNode *root = xmlDocGetRootElement(doc.get());
    const std::string href = root->ns != nullptr && root->ns->href != nullptr
                                 ? reinterpret_cast<const char *>(root->ns->href)
                                 : "";
    if (node_name(root) != "output" || href != zul::esxcli::kNamespace) {
        error = "the root element is <" + node_name(root) + "> in namespace '" + href +
                "', not <output> in '" + std::string(zul::esxcli::kNamespace) + "'";
        return false;
    }
    std::vector<const xmlNode *> kids;
    if (!element_children(root, kids) || kids.size() != 1) {
        error = "<output> holds exactly one value";
        return false;
    }
    AnswerReader reader(error);
    return reader.value(kids[0], shape, "", value);
}

std::string format_simple(const Value &value) {
    std::string out;
    if (value.kind == Shape::Kind::Structure) {
        // A list starts without indent because simple() adds three blanks for each listed
        // structure, so fields begin at column three either way.
        simple(out, value, "   ");
    } else if (value.kind == Shape::Kind::List) {
        simple(out, value, "");
    } else {
        out = scalar(value) + "\n";
    }
    return out;
}

std::string format_json(const Value &value) {
    std::string out;
    json(out, value);
    return out + "\n";
}

// Builds all cells as text first, since a column's width depends on every row. Names "Name" and
// "Id" with one row "alpha", "7" give widths 5 and 2, so five and two dashes.
std::string format_table(const Value &value, const std::vector<std::string> &columns) {
    if (value.kind != Shape::Kind::List) return format_simple(value);
    std::vector<std::string> names = columns;
    // Without given columns, the field names of all items are used, each once, in the order first
    // met.
    if (names.empty()) {
        for (const auto &item : value.items) {
            for (const auto &f : item.fields) {
                if (std::find(names.begin(), names.end(), f.name) == names.end())
                    names.push_back(f.name);
            }
        }
    }
    // An empty list with given columns goes on and still prints the heading and dashes.
    if (names.empty() && value.items.empty()) return {};
    std::vector<std::vector<std::string>> rows;
    for (const auto &item : value.items) {
        std::vector<std::string> row;
        if (item.kind != Shape::Kind::Structure) {
            row.push_back(cell(item));
        } else {
            for (const auto &name : names) {
                // Stays empty when the structure has no field of that name, which keeps later
                // cells under their own headings.
                std::string text;
                for (const auto &f : item.fields) {
                    if (f.name == name) text = cell(f.value);
                }
                row.push_back(std::move(text));
            }
        }
        rows.push_back(std::move(row));
    }
    // The first item speaks for the whole list, as the reader holds all items to one shape.
    const bool scalars = !value.items.empty() && value.items[0].kind != Shape::Kind::Structure;
    // Replaces any given columns by a single unnamed one of width zero, so the rows alone set its
    // width.
    if (scalars) names.assign(1, "");
    std::vector<std::size_t> widths;
    widths.reserve(names.size());
    for (const auto &name : names)
        widths.push_back(characters(name));
    for (const auto &row : rows) {
        for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i)
            widths[i] = std::max(widths[i], characters(row[i]));
    }
    std::string out;
    if (!scalars) {
        table_line(out, names, widths);
        std::vector<std::string> dashes;
        dashes.reserve(widths.size());
        // Widths count characters and a dash is one byte, so each run is exactly as wide as its
        // column.
        for (const auto w : widths)
            dashes.emplace_back(w, '-');
        table_line(out, dashes, widths);
    }
    for (const auto &row : rows)
        table_line(out, row, widths);
    return out;
}

} // namespace zul::esxcli_sim
