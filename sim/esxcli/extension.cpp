// Reading an extension file in the host's form: the esxcli namespace on
// <plugin>, descriptions as child elements, parameters of type string, flag
// or string-list, and an <output-spec> per command. Every other element or
// attribute is refused by name, so that a file the host would not take is
// found here first.
#include "esxcli_sim.h"
#include "xml_doc.h"

#include "esxcli/answer.h"

#include <algorithm>
#include <set>

namespace zul::esxcli_sim {

namespace {

// "<parameter name="interval">", "<command path="zul.trap.get">", "<plugin>".
std::string tag(const xmlNode *n) {
    // Builds the label that error messages use for an element. The name attribute wins over path
    // when both are there, and an element with neither shows as its bare tag.
    std::string s = "<" + node_name(n);
    std::string v;
    // The condition leaves the chosen value in v, and the next line asks for name again just to
    // pick the matching label.
    if (attribute(n, "name", v) || attribute(n, "path", v)) {
        s += std::string(attribute(n, "name", v) ? " name=\"" : " path=\"") + v + "\"";
    }
    return s + ">";
}

// Walks the parsed tree from plugin() downwards and stops at the first problem. Its checks return
// false once the message is set, so a caller must pass a false on at once, or a later fail() would
// overwrite the first message.
class Reader {
  public:
    // Keeps a reference and makes no copy, so the caller's string must outlive the reader.
    explicit Reader(std::string &error) : error_(error) {}

    // Returns false in all cases, so that a check can report and leave in one statement with
    // "return fail(...)".
    bool fail(const xmlNode *n, const std::string &what) {
        // The line number is left out when the parser recorded none for the node.
        error_ = "element " + tag(n) +
                 (n->line > 0 ? " (line " + std::to_string(n->line) + ")" : "") + ": " + what;
        return false;
    }

    // Compares the whole namespace string. An element without a namespace counts as having an
    // empty one and is refused with '' in the message.
    bool in_namespace(const xmlNode *n) {
        const std::string href = n->ns != nullptr && n->ns->href != nullptr
                                     ? reinterpret_cast<const char *>(n->ns->href)
                                     : "";
        if (href == zul::esxcli::kNamespace) return true;
        return fail(n, "namespace '" + href + "', an extension file uses '" +
                           std::string(zul::esxcli::kNamespace) + "'");
    }

    // Only the attributes named; each required one present.
    bool attributes(const xmlNode *n, const std::set<std::string> &allowed,
                    const std::set<std::string> &required) {
        // libxml2 keeps xmlns declarations apart from the properties list, so a namespace
        // declaration is not refused here as an unknown attribute.
        for (const xmlAttr *a = n->properties; a != nullptr; a = a->next) {
            const std::string name = reinterpret_cast<const char *>(a->name);
            if (!allowed.contains(name)) {
                std::string hint;
                if (name == "help") hint = " (the help goes in a <description> child)";
                std::string what = "attribute ";
                what.append(name).append("= is not allowed").append(hint);
                return fail(n, what);
            }
        }
        // A required attribute with an empty value counts as missing, so callers can read a
        // required one afterwards without testing for an empty string.
        std::string v;
        for (const auto &r : required) {
            if (!attribute(n, r.c_str(), v) || v.empty())
                return fail(n, "attribute " + r + "= is missing");
        }
        return true;
    }

    // Collects the child elements and checks the namespace of each, so callers go on to compare
    // bare names. Text between the elements is refused. Callers hand in an empty vector.
    bool children(const xmlNode *n, std::vector<const xmlNode *> &out) {
        if (!element_children(n, out)) return fail(n, "text is not allowed here");
        for (const xmlNode *c : out) {
            if (!in_namespace(c)) return false;
        }
        return true;
    }

    // Reads an element that holds just text and has no attributes, such as <description> or
    // <column>. Its own namespace was already checked when the parent's children() listed it.
    bool text_only(const xmlNode *n, std::string &text) {
        std::vector<const xmlNode *> kids;
        // The result is ignored on purpose: it reports text among the children, and text is what
        // this element is meant to hold.
        element_children(n, kids);
        if (!kids.empty()) return fail(kids[0], "is not allowed in " + tag(n));
        if (!attributes(n, {}, {})) return false;
        text = node_text(n);
        return true;
    }

    // Turns one value element of an <output-spec> into a Shape, calling itself for field values
    // and for the structure inside a list. The Shape passed in must be fresh, since fields and
    // item are appended to. For example, <list type="structure"> around a structure with one
    // string field "host" gives a List whose item[0] is a Structure with the field "host" of kind
    // String.
    bool shape(const xmlNode *n, Shape &s) {
        const std::string name = node_name(n);
        std::vector<const xmlNode *> kids;
        if (!children(n, kids)) return false;
        // The scalar kinds are empty elements: the tag name alone says everything, so children and
        // attributes are both refused.
        if (name == "string" || name == "int" || name == "bool") {
            if (!kids.empty()) return fail(kids[0], "is not allowed in " + tag(n));
            s.kind = name == "string" ? Shape::Kind::String
                     : name == "int"  ? Shape::Kind::Int
                                      : Shape::Kind::Bool;
            return attributes(n, {}, {});
        }
        if (name == "structure") {
            s.kind = Shape::Kind::Structure;
            if (!attributes(n, {"typeName"}, {"typeName"})) return false;
            attribute(n, "typeName", s.type_name);
            // Field names are unique within one structure. The set starts anew for each structure,
            // so a nested structure may reuse a name of the outer one.
            std::set<std::string> seen;
            for (const xmlNode *f : kids) {
                if (node_name(f) != "field") return fail(f, "is not allowed in " + tag(n));
                if (!attributes(f, {"name"}, {"name"})) return false;
                std::string fname;
                attribute(f, "name", fname);
                if (!seen.insert(fname).second) return fail(f, "the field is declared twice");
                std::vector<const xmlNode *> value;
                if (!children(f, value)) return false;
                // Zero and two value elements are both refused, which makes value[0] valid below.
                if (value.size() != 1) return fail(f, "a field holds exactly one value kind");
                Shape fs;
                if (!shape(value[0], fs)) return false;
                s.fields.push_back({fname, std::move(fs)});
            }
            // Checked after the loop, so that a wrong child is reported by its own name and not as
            // an absence of fields.
            if (s.fields.empty()) return fail(n, "a structure declares at least one field");
            return true;
        }
        // A list names its item type in an attribute. Scalar items need nothing more, while
        // type="structure" needs the structure spelled out as the one child.
        if (name == "list") {
            s.kind = Shape::Kind::List;
            if (!attributes(n, {"type"}, {"type"})) return false;
            std::string type;
            attribute(n, "type", type);
            Shape item;
            if (type == "string" || type == "int" || type == "bool") {
                if (!kids.empty()) return fail(kids[0], "is not allowed in " + tag(n));
                item.kind = type == "string" ? Shape::Kind::String
                            : type == "int"  ? Shape::Kind::Int
                                             : Shape::Kind::Bool;
            } else if (type == "structure") {
                // The size test comes first because kids[0] does not exist for an empty list
                // element.
                if (kids.size() != 1 || node_name(kids[0]) != "structure")
                    return fail(n, "a list of structures declares one <structure>");
                if (!shape(kids[0], item)) return false;
            } else {
                return fail(n,
                            "list type '" + type + "' is not one of string, int, bool, structure");
            }
            // A list that passes gets exactly one entry in item, and table_fits() relies on that
            // when it reads item.at(0).
            s.item.push_back(std::move(item));
            return true;
        }
        return fail(n, "is not a value kind of an <output-spec> (string, int, bool, structure, "
                       "list)");
    }

    // <table-columns><column>FIELD</column>...</table-columns>
    bool table_columns(const xmlNode *n, std::vector<std::string> &columns) {
        // Reads the column names in the order given and keeps that order. Whether they are fields
        // of the output is left to table_fits(), as the <output-spec> may come later in the file.
        if (!attributes(n, {}, {})) return false;
        // A successful earlier call leaves at least one column behind, so a non-empty vector here
        // means a second <table-columns> element.
        if (!columns.empty()) return fail(n, "is given twice");
        std::vector<const xmlNode *> kids;
        if (!children(n, kids)) return false;
        for (const xmlNode *k : kids) {
            if (node_name(k) != "column") return fail(k, "is not allowed in " + tag(n));
            std::string name;
            if (!text_only(k, name)) return false;
            if (name.empty()) return fail(k, "a column names a field");
            // A plain search is enough for a short list, and it leaves the columns in file order,
            // which a set would not.
            for (const auto &other : columns) {
                if (other == name) return fail(k, "column '" + name + "' is given twice");
            }
            columns.push_back(std::move(name));
        }
        if (columns.empty()) return fail(n, "names at least one <column>");
        return true;
    }

    // The table formatter shows a list of structures, by fields it has.
    bool table_fits(const xmlNode *n, const ExtCommand &c) {
        // Needs the formatter, the columns and the output all read, so command() calls it after
        // its loop. Without the table formatter, columns are an error and the output may have any
        // shape.
        if (c.formatter != "table") {
            if (!c.columns.empty())
                return fail(n, "<table-columns> is given, but the formatter is not table");
            return true;
        }
        // The kind is tested before item.at(0), since a shape that is not a list has no item and
        // at() would throw.
        const Shape &out = c.output;
        if (out.kind != Shape::Kind::List || out.item.at(0).kind != Shape::Kind::Structure)
            return fail(n, "the table formatter shows a <list type=\"structure\">");
        // Without <table-columns> this loop has nothing to check, so the table formatter is
        // accepted with no columns named.
        for (const auto &column : c.columns) {
            bool found = false;
            for (const auto &f : out.item[0].fields)
                found = found || f.name == column;
            if (!found)
                return fail(n,
                            "column '" + column + "' is not a field of " + out.item[0].type_name);
        }
        return true;
    }

    bool parameter(const xmlNode *n, Parameter &p) {
        if (!attributes(n, {"name", "type", "required", "shortname"}, {"name", "type"}))
            return false;
        attribute(n, "name", p.name);
        attribute(n, "type", p.type);
        attribute(n, "shortname", p.shortname);
        // The default stands for an absent required=, which relies on attribute() leaving its
        // output alone when there is nothing to read.
        std::string req = "false";
        attribute(n, "required", req);
        if (p.type != "string" && p.type != "flag" && p.type != "string-list")
            return fail(n, "type '" + p.type + "' is not one of string, flag, string-list");
        // The match is exact, so "True", "1" and an empty value are refused instead of being taken
        // for false.
        if (req != "true" && req != "false") return fail(n, "required= is true or false");
        p.required = req == "true";
        // The length is counted in bytes. An empty shortname passes and is treated the same as
        // none.
        if (p.shortname.size() > 1) return fail(n, "shortname= is one character");
        std::vector<const xmlNode *> kids;
        if (!children(n, kids)) return false;
        for (const xmlNode *k : kids) {
            if (node_name(k) != "description") return fail(k, "is not allowed in " + tag(n));
            if (!text_only(k, p.description)) return false;
        }
        // Catches both a missing <description> and an empty one, because the two leave the same
        // empty string.
        if (p.description.empty()) return fail(n, "a parameter has a <description> child");
        return true;
    }

    // Reads one <command>. The children may come in any order, so the loop checks each by itself,
    // and the rules on what must be present or fit together wait until the loop is done.
    bool command(const xmlNode *n, ExtCommand &c) {
        if (!attributes(n, {"path"}, {"path"})) return false;
        attribute(n, "path", c.path);
        std::vector<const xmlNode *> kids;
        if (!children(n, kids)) return false;
        // A default Shape looks like any other, so a flag has to record that an <output-spec> was
        // really read.
        bool has_output = false;
        bool has_execute = false;
        for (const xmlNode *k : kids) {
            const std::string name = node_name(k);
            if (name == "description") {
                if (!text_only(k, c.description)) return false;
            } else if (name == "input-spec") {
                std::vector<const xmlNode *> params;
                if (!children(k, params) || !attributes(k, {}, {})) return false;
                for (const xmlNode *p : params) {
                    if (node_name(p) != "parameter")
                        return fail(p, "is not allowed in <input-spec>");
                    Parameter param;
                    if (!parameter(p, param)) return false;
                    // Compares with the parameters accepted so far. Parameters without a shortname
                    // do not clash with each other: the empty string is left out of that
                    // comparison, or a second one without it would be refused.
                    for (const auto &other : c.parameters) {
                        if (other.name == param.name ||
                            (!param.shortname.empty() && other.shortname == param.shortname))
                            return fail(p, "name or shortname used twice");
                    }
                    c.parameters.push_back(std::move(param));
                }
            } else if (name == "output-spec") {
                std::vector<const xmlNode *> value;
                if (!children(k, value) || !attributes(k, {}, {})) return false;
                // Guards value[0] below, and keeps a command to a single result type, with a list
                // as the way to return several values.
                if (value.size() != 1) return fail(k, "holds exactly one value kind");
                if (!shape(value[0], c.output)) return false;
                has_output = true;
            } else if (name == "format-parameters") {
                std::vector<const xmlNode *> fps;
                if (!children(k, fps)) return false;
                for (const xmlNode *f : fps) {
                    const std::string fn = node_name(f);
                    if (fn == "formatter") {
                        if (!text_only(f, c.formatter)) return false;
                        // An unknown formatter is refused at its own element, which gives the
                        // message the right line. Whether "table" suits the output is decided
                        // later.
                        if (c.formatter != "simple" && c.formatter != "table")
                            return fail(f,
                                        "formatter '" + c.formatter + "' is not simple or table");
                    } else if (fn == "table-columns") {
                        if (!table_columns(f, c.columns)) return false;
                    } else if (fn == "format-parameter") {
                        // A <format-parameter> is checked for its form and then dropped: nothing
                        // of it reaches the ExtCommand.
                        std::string ignored;
                        if (!attributes(f, {"name"}, {"name"})) return false;
                        std::vector<const xmlNode *> none;
                        // The comma runs element_children() for the list it fills and discards its
                        // result, because text is allowed here and child elements are not.
                        if (element_children(f, none), !none.empty())
                            return fail(none[0], "is not allowed in " + tag(f));
                    } else {
                        return fail(f, "is not allowed in <format-parameters>");
                    }
                }
            } else if (name == "execute") {
                if (!text_only(k, c.execute)) return false;
                has_execute = true;
            } else {
                return fail(k, "is not allowed in <command>");
            }
        }
        // From here on come the checks on the command as a whole. They name the <command> element,
        // since what is missing has no line of its own.
        if (c.description.empty()) return fail(n, "a command has a <description>");
        if (!has_output) return fail(n, "a command has an <output-spec>");
        // Must follow the has_output test: without an <output-spec> the default Shape would be
        // judged, and the message would blame the formatter.
        if (!table_fits(n, c)) return false;
        // A command line of nothing but spaces and tabs counts as missing.
        if (!has_execute || c.execute.find_first_not_of(" \t") == std::string::npos)
            return fail(n, "a command has an <execute>");
        return true;
    }

    // Reads the whole file into add and merges it into ext at the very end. A file that fails
    // halfway thus leaves ext as it was, with nothing of the broken file in it.
    bool plugin(const xmlNode *root, Extension &ext) {
        if (node_name(root) != "plugin") return fail(root, "the root element is <plugin>");
        if (!in_namespace(root)) return false;
        std::vector<const xmlNode *> kids;
        if (!children(root, kids)) return false;
        // Holds this file's declarations alone. The duplicate checks below look in both add and
        // ext, as a clash may lie within the file or with one loaded before.
        Extension add;
        for (const xmlNode *k : kids) {
            const std::string name = node_name(k);
            if (name == "version") {
                // The version is checked for being plain text, and its value is then dropped.
                std::string v;
                if (!text_only(k, v)) return false;
            } else if (name == "namespaces") {
                std::vector<const xmlNode *> list;
                if (!children(k, list)) return false;
                for (const xmlNode *ns : list) {
                    if (node_name(ns) != "namespace")
                        return fail(ns, "is not allowed in <namespaces>");
                    if (!attributes(ns, {"path"}, {"path"})) return false;
                    std::string path;
                    attribute(ns, "path", path);
                    std::vector<const xmlNode *> d;
                    if (!children(ns, d)) return false;
                    std::string description;
                    for (const xmlNode *x : d) {
                        if (node_name(x) != "description")
                            return fail(x, "is not allowed in " + tag(ns));
                        if (!text_only(x, description)) return false;
                    }
                    // Tested before the path is stored, so a namespace in add has a description
                    // for the help text to show.
                    if (description.empty()) return fail(ns, "a namespace has a <description>");
                    // A host loads no extension that declares a namespace
                    // twice, in one file or across files: the second would
                    // silently replace the first's description.
                    if (add.namespaces.contains(path) || ext.namespaces.contains(path))
                        return fail(ns, "the namespace is declared twice");
                    add.namespaces[path] = description;
                }
            } else if (name == "commands") {
                std::vector<const xmlNode *> list;
                if (!children(k, list)) return false;
                for (const xmlNode *c : list) {
                    if (node_name(c) != "command") return fail(c, "is not allowed in <commands>");
                    ExtCommand cmd;
                    if (!command(c, cmd)) return false;
                    // One command path, one command: a second would be
                    // unreachable, or take the first's place.
                    const auto same = [&cmd](const ExtCommand &o) { return o.path == cmd.path; };
                    // Paths are compared in full, so "a.get" and "b.get" can both exist, while a
                    // second "a.get" is refused.
                    if (std::any_of(add.commands.begin(), add.commands.end(), same) ||
                        std::any_of(ext.commands.begin(), ext.commands.end(), same))
                        return fail(c, "the command is declared twice");
                    add.commands.push_back(std::move(cmd));
                }
            } else {
                return fail(k, "is not allowed in <plugin>");
            }
        }
        // Runs after the loop, so <commands> may stand before <namespaces> in the file. The
        // namespace may also come from a file loaded earlier, which makes the order of loading
        // matter.
        for (const auto &c : add.commands) {
            const auto dot = c.path.rfind('.');
            // "zul.trap.get" needs the namespace "zul.trap"; whether "zul" itself is declared is
            // not asked. A path without a dot gives an empty namespace, and as attributes()
            // refuses an empty path=, no file can declare that one.
            const std::string ns = dot == std::string::npos ? "" : c.path.substr(0, dot);
            if (!add.namespaces.contains(ns) && !ext.namespaces.contains(ns)) {
                // Set directly and not through fail(), because the ExtCommand no longer knows its
                // XML element.
                error_ = "command " + c.path + ": its namespace '" + ns + "' is not declared";
                return false;
            }
        }
        // Nothing can fail from here on by the reader's own rules. insert() would keep an old
        // entry over a new one, but the duplicate check has ruled out a shared path.
        ext.namespaces.insert(add.namespaces.begin(), add.namespaces.end());
        for (auto &c : add.commands)
            ext.commands.push_back(std::move(c));
        return true;
    }

  private:
    // The caller's string. It is written on failure alone, so after a success it still holds
    // whatever it held before.
    std::string &error_;
};

} // namespace

// Adds one extension file to ext, and may be called again with the same ext for further files. On
// false, error has the reason and ext is unchanged.
bool load_extension(std::string_view text, Extension &ext, std::string &error) {
    std::string parse_error;
    // doc owns the nodes that the reader's pointers refer to, so it has to live until plugin() has
    // returned.
    XmlDoc doc = parse_xml(text, parse_error);
    if (!doc) {
        error = "not well-formed XML: " + parse_error;
        return false;
    }
    Reader reader(error);
    return reader.plugin(xmlDocGetRootElement(doc.get()), ext);
}

} // namespace zul::esxcli_sim
