#include "esxcli/record_answers.h"

#include "esxcli/xml_text.h"
#include "smbios/drives.h"

#include <array>
#include <charconv>
#include <cstring>
#include <optional>

namespace zul::esxcli {

namespace {

constexpr std::array kRecordCommands = {
    RecordCommand{"firmware-list", "firmware", "Reading the firmware table",
                  RecordAnswer::FirmwareList, 0},
    RecordCommand{"address-get", "address", "Reading the management processor's addresses",
                  RecordAnswer::Address, 0},
    RecordCommand{"location-get", "location", "Reading the rack location", RecordAnswer::Location,
                  0},
    RecordCommand{"drive-list", "drives", "Reading the drive inventory", RecordAnswer::DriveList,
                  0},
    RecordCommand{"drive-locate", "drives", "Locating the drive", RecordAnswer::DriveLocate, 1},
};

constexpr std::string_view kUnreadable =
    "The SMBIOS table could not be read (no SMBIOS image, or no SMBIOS entry point in it).";
constexpr std::string_view kNoLocation = "The SMBIOS table has no rack location record (type 204).";
constexpr std::string_view kNoSerial =
    "No serial number given: give the drive's whole serial number, as drive list shows it.";

// ---- the facts the records say ---------------------------------------------

struct FirmwareEntry {
    long long bus = 0, device = 0, function = 0;
    std::string name, location, version;
};

// The defaults are also what failed prints: empty texts, false flags and no IPv6 address, with
// only the status replaced.
struct AddressFacts {
    std::string ipv4;
    bool ipv4_enabled = false;
    bool ipv6_enabled = false;
    std::vector<std::string> ipv6;
    std::string status = "OK";
};

struct LocationFacts {
    std::string rack, enclosure, model, serial;
    long long bay = 0, total_bays = 0, used_bays = 0;
    std::string status = "OK";
};

struct DriveEntry {
    std::string serial, model, firmware, location;
};

// The drive inventory as the records say it: the drives whose texts were
// read, and how many records hold none (a shorter layout, or cut by the
// table's end).
struct DriveFacts {
    bool loaded = false;
    std::vector<DriveEntry> drives;
    std::size_t unread = 0;
};

struct DriveLocationFacts {
    std::string serial, location;
    std::string status = "OK";
};

// Walks the records of one answer; the first thing that does not fit is
// kept in why and every later step fails.
class Walk {
  public:
    // Keeps a reference, and take hands out pointers into the same vector, so the records must
    // outlive the Walk and stay unchanged while it is in use.
    explicit Walk(const std::vector<Record> &records) : records_(records) {}

    bool ok() const { return why_.empty(); }
    const std::string &why() const { return why_; }
    bool at_end() const { return next_ >= records_.size(); }

    bool fail(const std::string &what) {
        // Later errors are often only results of the first one, so the first reason is kept. It
        // must not be empty, because ok() takes an empty reason for success.
        if (why_.empty()) why_ = what;
        return false;
    }

    // The next record, when it is of this kind.
    const Record *take(std::string_view kind) {
        if (!ok()) return nullptr;
        if (at_end()) {
            fail("no " + std::string(kind) + " record where one belongs");
            return nullptr;
        }
        const Record &r = records_[next_];
        if (r.kind != kind) {
            fail("a " + r.kind + " record where a " + std::string(kind) + " record belongs");
            return nullptr;
        }
        ++next_;
        return &r;
    }

    // Looks ahead without failing, for records that may be absent or repeated. It is false after
    // an error, which also ends a loop built on it.
    bool next_is(std::string_view kind) const {
        return ok() && !at_end() && records_[next_].kind == kind;
    }

    std::string text(const Record *r, std::string_view name) {
        // A null record adds no reason of its own: it comes from a take that has already recorded
        // one.
        if (r == nullptr) return {};
        const std::string *v = r->find(name);
        if (v == nullptr) {
            fail(r->kind + " record without " + std::string(name));
            return {};
        }
        return *v;
    }

    // Gives 0 on failure, which is also a valid value, so only ok() tells them apart.
    long long number(const Record *r, std::string_view name, long long max) {
        const std::string t = text(r, name);
        if (!ok()) return 0;
        long long value = 0;
        const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
        // The '-' test rejects negative numbers, which the comparison with max would let through,
        // and also "-0". The empty test has to stand before t[0]. With a max of 255, "255" passes,
        // "256" is too large and "12a" stops before its end.
        if (t.empty() || t[0] == '-' || ec != std::errc() || end != t.data() + t.size() ||
            value > max) {
            fail(r->kind + " record: " + std::string(name) + " is not a number from 0 to " +
                 std::to_string(max));
            return 0;
        }
        return value;
    }

    // Only "0" and "1" are accepted; any other text fails the walk instead of counting as false.
    bool flag(const Record *r, std::string_view name) { return number(r, name, 1) == 1; }

    // One of the words; the index of the one given.
    std::size_t choice(const Record *r, std::string_view name,
                       std::initializer_list<std::string_view> words) {
        const std::string t = text(r, name);
        // The 0 given on failure is also the index of the first word, so callers that treat 0 as
        // success must check ok() as well.
        if (!ok()) return 0;
        std::size_t i = 0;
        for (const auto w : words) {
            if (t == w) return i;
            ++i;
        }
        fail(r->kind + " record: " + std::string(name) + " '" + valid_text(t) +
             "' is none of the known values");
        return 0;
    }

    // The closing record; nothing may follow it.
    const Record *finish() {
        const Record *end = take("end");
        if (ok() && !at_end()) fail("records after the end record");
        return end;
    }

  private:
    const std::vector<Record> &records_;
    std::size_t next_ = 0;
    std::string why_;
};

// The smbios record: whether the table was loaded.
bool smbios_loaded(Walk &w) {
    // Also true when the record is missing or malformed, since choice gives 0 then; the walk has
    // failed in that case, and ok() decides.
    return w.choice(w.take("smbios"), "state", {"loaded", "unreadable"}) == 0;
}

std::vector<FirmwareEntry> firmware_entries(Walk &w, bool &loaded) {
    std::vector<FirmwareEntry> entries;
    loaded = smbios_loaded(w);
    // Ends at the first record of another kind, or after an entry with a bad field. Such an entry
    // is still added, but the failed walk makes the caller drop the whole list.
    while (w.next_is("firmware")) {
        const Record *r = w.take("firmware");
        FirmwareEntry e;
        // The limits are those of a PCI address: 8 bits of bus, 5 of device and 3 of function.
        e.bus = w.number(r, "bus", 255);
        e.device = w.number(r, "device", 31);
        e.function = w.number(r, "function", 7);
        e.name = w.text(r, "name");
        e.location = w.text(r, "location");
        e.version = w.text(r, "version");
        entries.push_back(std::move(e));
    }
    const Record *end = w.finish();
    // The tool's own count shows up lost records: two firmware records before an end record with
    // entries 3 fail the walk. An unreadable table must come with no entries at all.
    const auto count = static_cast<std::size_t>(w.number(end, "entries", 1 << 20));
    if (w.ok() && count != entries.size())
        w.fail("the end record counts " + std::to_string(count) + " entries, the records hold " +
               std::to_string(entries.size()));
    if (w.ok() && !loaded && !entries.empty()) w.fail("entries of a table that was not read");
    return entries;
}

// What the failed queries say, by the outcome index of their records
// (0 answered).
std::string query_failures(std::size_t v4, std::size_t v6) {
    // The order must match the outcome words in address_facts: no-channel is 1, no-answer 2 and
    // error-answer 3. Entry 0 only fills the place of an answered query and is not printed.
    constexpr std::array<std::string_view, 4> kPhrases = {
        "", "the channel to the management processor could not be opened",
        "no answer from the management processor",
        "the management processor answered with an error code"};
    const auto one = [&](std::string_view query, std::size_t outcome) {
        return std::string(query) + " address query failed: " + std::string(kPhrases.at(outcome)) +
               ".";
    };
    // The same cause for both queries is said once. Outcomes 2 and 3 give two sentences, one for
    // IPv4 and one for IPv6; 0 and 1 give only the IPv6 one.
    if (v4 != 0 && v4 == v6)
        return "IPv4 and IPv6 address queries failed: " + std::string(kPhrases.at(v4)) + ".";
    if (v4 != 0 && v6 != 0) return one("IPv4", v4) + " " + one("IPv6", v6);
    if (v4 != 0) return one("IPv4", v4);
    if (v6 != 0) return one("IPv6", v6);
    return "OK";
}

AddressFacts address_facts(Walk &w) {
    AddressFacts a;
    const Record *v4 = w.take("ipv4");
    const std::size_t v4_outcome = w.choice(v4, "outcome", {"ok", "no-channel", "no-answer"});
    // ok() is needed beside the 0, because a failed choice gives 0 too.
    if (w.ok() && v4_outcome == 0) {
        a.ipv4 = w.text(v4, "address");
        // The processor answers 0.0.0.0 when it has no IPv4 address.
        if (a.ipv4 == "0.0.0.0") a.ipv4.clear();
    }
    const Record *v6 = w.take("ipv6");
    const std::size_t v6_outcome =
        w.choice(v6, "outcome", {"ok", "no-channel", "no-answer", "error-answer"});
    if (w.ok() && v6_outcome == 0) {
        a.ipv6_enabled = w.flag(v6, "ipv6-enabled");
        // Both enabled flags come from the ipv6 record. If that query failed, IPv4Enabled stays
        // false even when an IPv4 address was read, and the status names the failed query.
        a.ipv4_enabled = w.flag(v6, "ipv4-enabled");
        const std::string address = w.text(v6, "address");
        if (!address.empty()) a.ipv6.push_back(address);
    }
    // Only the check that the records end here matters; this answer has no count to compare.
    w.finish();
    if (w.ok()) a.status = query_failures(v4_outcome, v6_outcome);
    return a;
}

LocationFacts location_facts(Walk &w) {
    LocationFacts l;
    const bool loaded = smbios_loaded(w);
    // A table without a location is a valid answer, so the record is looked for before it is
    // taken. A second location record would make finish fail, as it expects the end record next.
    const Record *r = w.next_is("location") ? w.take("location") : nullptr;
    if (r != nullptr) {
        l.rack = w.text(r, "rack");
        l.enclosure = w.text(r, "enclosure");
        l.model = w.text(r, "model");
        l.serial = w.text(r, "serial");
        l.bay = w.number(r, "bay", 255);
        l.total_bays = w.number(r, "total-bays", 255);
        l.used_bays = w.number(r, "used-bays", 255);
    }
    const Record *end = w.finish();
    const long long count = w.number(end, "locations", 1 << 20);
    // Compares only none with some: a count of 0 needs no record, while a count of 1 or 3 both
    // agree with the one record.
    if (w.ok() && (count == 0) != (r == nullptr))
        w.fail("the end record counts " + std::to_string(count) + " locations, the records hold " +
               (r == nullptr ? "none" : "one"));
    if (w.ok() && !loaded && r != nullptr) w.fail("a location of a table that was not read");
    // The unreadable table goes first, because it also explains a missing location record.
    if (!loaded) {
        l.status = kUnreadable;
    } else if (r == nullptr) {
        l.status = kNoLocation;
    }
    return l;
}

DriveFacts drive_facts(Walk &w) {
    DriveFacts f;
    f.loaded = smbios_loaded(w);
    std::size_t records = 0;
    while (w.next_is("drive")) {
        const Record *r = w.take("drive");
        ++records;
        w.number(r, "length", 255);
        const bool texts = r->find("serial") != nullptr || r->find("model") != nullptr ||
                           r->find("firmware") != nullptr || r->find("location") != nullptr;
        if (!texts) {
            ++f.unread;
            continue;
        }
        DriveEntry d;
        d.serial = w.text(r, "serial");
        d.model = w.text(r, "model");
        d.firmware = w.text(r, "firmware");
        d.location = w.text(r, "location");
        f.drives.push_back(std::move(d));
    }
    const Record *end = w.finish();
    const auto count = static_cast<std::size_t>(w.number(end, "drives", 1 << 20));
    if (w.ok() && count != records)
        w.fail("the end record counts " + std::to_string(count) + " drives, the records hold " +
               std::to_string(records));
    if (w.ok() && !f.loaded && records != 0) w.fail("drives of a table that was not read");
    return f;
}

// The drive whose serial number is the whole of serial, byte for byte: a
// drive whose serial is only a prefix of it, or that has none, is another
// drive. Two drives with that serial leave the location unknown. An empty
// serial is none given, never the serial of a drive that has none.
DriveLocationFacts locate(const DriveFacts &f, std::string_view serial) {
    DriveLocationFacts l;
    l.serial = serial;
    if (serial.empty()) {
        l.status = kNoSerial;
        return l;
    }
    if (!f.loaded) {
        l.status = kUnreadable;
        return l;
    }
    std::vector<const DriveEntry *> found;
    for (const auto &d : f.drives) {
        if (d.serial == serial) found.push_back(&d);
    }
    if (found.size() == 1) {
        l.location = found[0]->location;
        return l;
    }
    if (found.empty()) {
        l.status = "No drive in the SMBIOS table has this serial number.";
        if (f.unread != 0) {
            l.status += " " + std::to_string(f.unread) +
                        (f.unread == 1 ? " drive record" : " drive records") +
                        " (type 242) could not be read: shorter than the " +
                        std::to_string(smbios::kDriveInventoryLength) +
                        " bytes of the drive layout, or cut by the table's end.";
        }
        return l;
    }
    l.status = std::to_string(found.size()) +
               " drives in the SMBIOS table have this serial number, so which one is meant is "
               "unknown; their locations:";
    for (const DriveEntry *d : found)
        l.status += " '" + d->location + "'";
    l.status += ".";
    return l;
}

// ---- the documents ---------------------------------------------------------

void open_document(std::string &d) {
    d.append("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<output xmlns=\"");
    d.append(kNamespace).append("\">\n");
}

void close_document(std::string &d) { d.append("</output>\n"); }

// Escapes the text but not the name, so names have to be plain literals, as they are here.
void string_field(std::string &d, std::string_view name, std::string_view text) {
    d.append("<field name=\"").append(name).append("\"><string>");
    append_xml_escaped(d, text);
    d.append("</string></field>\n");
}

void int_field(std::string &d, std::string_view name, long long value) {
    d.append("<field name=\"").append(name).append("\"><int>");
    d.append(std::to_string(value)).append("</int></field>\n");
}

void bool_field(std::string &d, std::string_view name, bool value) {
    d.append("<field name=\"").append(name).append("\"><bool>");
    d.append(value ? "true" : "false").append("</bool></field>\n");
}

// A document of one structure of this type; fields(d) writes its fields.
template <typename Fields> std::string structure_document(std::string_view type, Fields fields) {
    std::string d;
    open_document(d);
    d.append("<structure typeName=\"").append(type).append("\">\n");
    fields(d);
    d.append("</structure>\n");
    close_document(d);
    return d;
}

// A document of a list of structures of this type, one per item;
// fields(d, item) writes the fields of one.
template <typename Item, typename Fields>
std::string list_document(std::string_view type, const std::vector<Item> &items, Fields fields) {
    std::string d;
    open_document(d);
    d.append("<list type=\"structure\">\n");
    for (const auto &item : items) {
        d.append("<structure typeName=\"").append(type).append("\">\n");
        fields(d, item);
        d.append("</structure>\n");
    }
    d.append("</list>\n");
    close_document(d);
    return d;
}

std::string firmware_document(const std::vector<FirmwareEntry> &entries) {
    return list_document("FirmwareEntry", entries, [](std::string &d, const FirmwareEntry &e) {
        int_field(d, "Bus", e.bus);
        int_field(d, "Device", e.device);
        int_field(d, "Function", e.function);
        string_field(d, "Name", e.name);
        string_field(d, "Location", e.location);
        string_field(d, "Version", e.version);
    });
}

std::string address_document(const AddressFacts &a) {
    return structure_document("ProcessorAddress", [&](std::string &d) {
        string_field(d, "IPv4", a.ipv4);
        bool_field(d, "IPv4Enabled", a.ipv4_enabled);
        bool_field(d, "IPv6Enabled", a.ipv6_enabled);
        d.append("<field name=\"IPv6\"><list type=\"string\">");
        for (const auto &address : a.ipv6) {
            d.append("\n<string>");
            append_xml_escaped(d, address);
            d.append("</string>");
        }
        d.append("\n</list></field>\n");
        string_field(d, "Status", a.status);
    });
}

std::string location_document(const LocationFacts &l) {
    return structure_document("RackLocation", [&](std::string &d) {
        string_field(d, "RackName", l.rack);
        string_field(d, "EnclosureName", l.enclosure);
        string_field(d, "EnclosureModel", l.model);
        string_field(d, "EnclosureSerialNumber", l.serial);
        int_field(d, "Bay", l.bay);
        int_field(d, "TotalBays", l.total_bays);
        int_field(d, "UsedBays", l.used_bays);
        string_field(d, "Status", l.status);
    });
}

std::string drives_document(const std::vector<DriveEntry> &drives) {
    return list_document("Drive", drives, [](std::string &d, const DriveEntry &e) {
        string_field(d, "Serial", e.serial);
        string_field(d, "Model", e.model);
        string_field(d, "Firmware", e.firmware);
        string_field(d, "Location", e.location);
    });
}

std::string drive_location_document(const DriveLocationFacts &l) {
    return structure_document("DriveLocation", [&](std::string &d) {
        string_field(d, "Serial", l.serial);
        string_field(d, "Location", l.location);
        string_field(d, "Status", l.status);
    });
}

// The serial number typed for a locate (empty when none was given).
std::string_view typed_serial(std::span<const std::string_view> values) {
    return values.empty() ? std::string_view() : values[0];
}

// The answer when the tool gave nothing usable: the structures with every
// field at its empty value and the sentence in Status, the list empty with
// the sentence as its failure.
RecordDocument failed(const RecordCommand &c, const std::string &sentence,
                      std::span<const std::string_view> values) {
    RecordDocument out;
    switch (c.answer) {
    case RecordAnswer::FirmwareList:
        out.document = firmware_document({});
        out.failure = sentence;
        break;
    case RecordAnswer::DriveList:
        out.document = drives_document({});
        out.failure = sentence;
        break;
    case RecordAnswer::DriveLocate: {
        DriveLocationFacts l;
        l.serial = typed_serial(values);
        l.status = sentence;
        out.document = drive_location_document(l);
        break;
    }
    case RecordAnswer::Address: {
        AddressFacts a;
        a.status = sentence;
        out.document = address_document(a);
        break;
    }
    case RecordAnswer::Location: {
        LocationFacts l;
        l.status = sentence;
        out.document = location_document(l);
        break;
    }
    }
    return out;
}

std::string tool_words(const RecordCommand &c) {
    return std::string(kRecordsTool) + " records " + std::string(c.records);
}

// If the end record lacks its count, the reason in brackets reads "end record without entries".
// The reason can quote the tool's output, so it is made valid text.
std::string unfit(const RecordCommand &c, const std::string &why) {
    return std::string(c.operation) + " failed: " + tool_words(c) +
           " gave records that do not fit (" + valid_text(why) + ").";
}

} // namespace

std::span<const RecordCommand> record_commands() { return kRecordCommands; }

const RecordCommand *find_record_command(std::string_view name) {
    for (const RecordCommand &c : kRecordCommands) {
        if (c.name == name) return &c;
    }
    return nullptr;
}

std::vector<std::string> record_tool_arguments(const RecordCommand &c) {
    return {"records", std::string(c.records)};
}

RecordDocument records_document(const RecordCommand &c, const std::vector<Record> &records,
                                std::span<const std::string_view> values) {
    Walk w(records);
    RecordDocument out;
    switch (c.answer) {
    case RecordAnswer::FirmwareList: {
        bool loaded = false;
        const auto entries = firmware_entries(w, loaded);
        if (!w.ok()) return failed(c, unfit(c, w.why()), values);
        out.document = firmware_document(entries);
        if (!loaded) out.failure = kUnreadable;
        break;
    }
    case RecordAnswer::Address: {
        const AddressFacts a = address_facts(w);
        if (!w.ok()) return failed(c, unfit(c, w.why()), values);
        out.document = address_document(a);
        break;
    }
    case RecordAnswer::Location: {
        const LocationFacts l = location_facts(w);
        if (!w.ok()) return failed(c, unfit(c, w.why()), values);
        out.document = location_document(l);
        break;
    }
    case RecordAnswer::DriveList: {
        const DriveFacts f = drive_facts(w);
        if (!w.ok()) return failed(c, unfit(c, w.why()), values);
        out.document = drives_document(f.drives);
        if (!f.loaded) out.failure = kUnreadable;
        break;
    }
    case RecordAnswer::DriveLocate: {
        const DriveFacts f = drive_facts(w);
        if (!w.ok()) return failed(c, unfit(c, w.why()), values);
        out.document = drive_location_document(locate(f, typed_serial(values)));
        break;
    }
    }
    return out;
}

std::optional<RecordDocument> refused_values(const RecordCommand &c,
                                             std::span<const std::string_view> values) {
    if (c.answer != RecordAnswer::DriveLocate || !typed_serial(values).empty()) return std::nullopt;
    return failed(c, std::string(kNoSerial), values);
}

RecordDocument record_document(const RecordCommand &c, const ToolRun &run,
                               std::span<const std::string_view> values) {
    const std::string words = tool_words(c);
    const std::string failed_op = std::string(c.operation) + " failed: ";
    const auto fail = [&](const std::string &sentence) { return failed(c, sentence, values); };
    switch (run.ending) {
    case base::Ending::not_started:
        return fail(failed_op + std::string(kRecordsTool) + " could not be started (" +
                    valid_text(run.start_error) + ").");
    case base::Ending::signalled:
        return fail(failed_op + words + " ended by signal " + std::to_string(run.signal) + ".");
    case base::Ending::timed_out:
        return fail(failed_op + words + " did not finish within " + duration_words(run.deadline) +
                    " and was stopped.");
    case base::Ending::lost:
        return fail(failed_op + "how " + words + " ended is unknown. Waiting for it failed (" +
                    std::strerror(run.error) + ").");
    case base::Ending::exited:
        if (run.status != 0)
            return fail(failed_op + words + " exited with status " + std::to_string(run.status) +
                        ".");
        break;
    }
    std::vector<Record> records;
    std::string why;
    if (!read_records(run.out, records, why)) return failed(c, unfit(c, why), values);
    return records_document(c, records, values);
}

} // namespace zul::esxcli
