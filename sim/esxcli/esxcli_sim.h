// The esxcli stand-in of the simulated host: reads extension files in the
// host's form, parses an esxcli command line against them, expands the
// command's <execute> line and splits it by the shell's quoting rules (or
// hands it to /bin/sh), reads the program's answer by the command's
// <output-spec> and prints it as esxcli's formatters do.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zul::esxcli_sim {

// ---- the extension file -------------------------------------------------

struct Parameter {
    std::string name;
    std::string type; // string, flag, string-list
    std::string shortname;
    std::string description;
    bool required = false;
};

// One kind of value of an <output-spec>, nested for structures and lists.
struct Shape {
    struct Field;
    enum class Kind { String, Int, Bool, Structure, List } kind = Kind::String;
    std::string type_name;     // structures
    std::vector<Field> fields; // structures, in order
    std::vector<Shape> item;   // lists: one element
};

struct Shape::Field {
    std::string name;
    Shape shape;
};

struct ExtCommand {
    std::string path; // "zul.trap.get"
    std::string description;
    std::vector<Parameter> parameters;
    Shape output;
    std::string formatter; // simple or table, empty when not given
    // The table formatter's columns (<table-columns>): fields of the
    // listed structure, in the order shown.
    std::vector<std::string> columns;
    std::string execute;
};

struct Extension {
    std::map<std::string, std::string> namespaces; // path -> description
    std::vector<ExtCommand> commands;
};

// Adds the namespaces and commands of one extension file to ext. A file
// outside the host's form is refused: false, and error names the element.
bool load_extension(std::string_view text, Extension &ext, std::string &error);

// ---- a command line -------------------------------------------------------

// The values given for a command's parameters: string and string-list
// values, a flag as "true".
using Values = std::map<std::string, std::vector<std::string>>;

// Reads "--name=V", "--name V", "-s V" and flags; false and error on an
// unknown or repeated option, a missing value or a missing required one.
bool parse_options(const ExtCommand &command, const std::vector<std::string> &args, Values &values,
                   std::string &error);

// The <execute> line with $val{name} replaced by the value's text (a
// string list: its values one blank apart; nothing when not given) and
// $if{name, text} by text when name was given. The values go in as they
// are, quotes included: the line's own quoting is what keeps them whole.
bool expand_line(std::string_view execute, const Values &values, std::string &line,
                 std::string &error);

// Splits a line into words by the shell's quoting rules and nothing more:
// blanks (space, tab, line end) separate words; '...' keeps everything
// inside; "..." keeps everything but \ before $ ` " \ and line end; \ takes
// the next character as it is (a backslash and line end vanish); a quote
// pair makes a word even when empty. Nothing is expanded and no character
// is an operator: ; | & < > $ ` * # are letters. False and error on an
// unterminated quote.
bool split_words(std::string_view line, std::vector<std::string> &words, std::string &error);

// The argument list of <execute>: expand_line, then split_words.
bool expand_execute(std::string_view execute, const Values &values, std::vector<std::string> &argv,
                    std::string &error);

// ---- the answer -----------------------------------------------------------

struct Value {
    struct Field;
    Shape::Kind kind = Shape::Kind::String;
    std::string text;
    long long number = 0;
    bool flag = false;
    std::vector<Field> fields; // every declared field, in shape order
    std::vector<Value> items;
};

struct Value::Field {
    std::string name;
    Value value;
};

// Parses an esxcli document by the shape; false and error naming what
// differs when it is not well-formed or does not match.
bool read_answer(std::string_view document, const Shape &shape, Value &value, std::string &error);

std::string format_simple(const Value &value);
std::string format_json(const Value &value);
// esxcli's table of a list of structures: a heading line of the column
// names, a line of dashes under each, one line per structure; every column
// as wide as its widest text (in characters), columns two blanks apart,
// no blanks at the end of a line. A list of scalars is one column headed
// by nothing; anything else is shown by the simple formatter.
std::string format_table(const Value &value, const std::vector<std::string> &columns);

// Usage texts.
std::string namespace_help(const Extension &ext, const std::string &path);
std::string command_help(const ExtCommand &command);

} // namespace zul::esxcli_sim
