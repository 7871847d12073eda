/*
 * Turns what the encoder finds on a line into text on standard error, and decides whether the run
 * goes on. A finding enters through settle_findings or settle_end. A guess goes to warn, which
 * words it with warning_text and prints it if the limit still allows. A refusal goes to refuse,
 * which words it with refusal_text and does not return. Both paths share one warning counter,
 * whose held-back count is reported before the message that ends a run. Records reach the output
 * through write_finished, which settle calls after the findings of the same line, so a refused
 * line gets no further.
 */
#include "findings.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "guidefile/listing_forms.h"
#include "listing.h"
#include "output.h"
#include "report.h"
#include "shown_text.h"
#include "warnings.h"

using namespace guidefile;

namespace {

// Shared by warn, which asks it before each ordinary warning, and report_warnings_not_shown, which
// prints what it held back. Warnings that end the run under -o and the closing one of settle_end
// bypass it, so they appear even when the limit is used up.
warning_limit warnings;

// Text of the listing as a message quotes it: control characters escaped,
// and cut short with "..." when long, as the line is there to be read.
struct quoted {
  // Used as a temporary inside a call's arguments: its buffer lives until the whole expression
  // ends, by which time snprintf has copied the text. A pointer to its text kept beyond that
  // statement would dangle.
  explicit quoted(std::string_view from) {
    constexpr size_t longest = 40;
    // The array has room for 40 characters at four bytes each, three dots and a zero byte: 160 + 3
    // + 1 = 164. The assertion ties that to shown_size, so raising the limit or lengthening an
    // escape without enlarging the array fails to compile.
    static_assert(sizeof text >= shown_size(longest) + 3);
    const size_t shown = show_text(text_first(from, longest), text, shown_size(longest));
    // The comparison is with the full text, not with the 40 characters offered. A text of 41 plain
    // characters shows 40 and gets the dots; one of exactly 40 is shown whole and gets none.
    if (shown < from.size()) std::strcat(text, "...");
  }
  char text[4 * 40 + 4];
};

// These three casts make each argument the exact type its conversion expects: int for %d and for
// the precision of %.*s, long long for %lld. The formats pass through the say lambdas as plain
// pointers, where a mismatch is easily missed at build time and is undefined behaviour at run
// time.
int as_int(int64_t value) { return static_cast<int>(value); }
long long as_long(int64_t value) { return static_cast<long long>(value); }
int size_of(std::string_view text) { return static_cast<int>(text.size()); }

using message = char[512];

// What recpack says of a guess it packed on.
const char* warning_text(const finding& f, message& out) {
  // The result is either a literal or the caller's buffer, so it is good for as long as that
  // buffer is. What values, text and context mean depends on the kind: each case must read them as
  // the encoder filled them for that kind.
  const auto& v = f.values;
  const auto say = [&out](const char* format, auto... values) {
    // Output past the buffer is cut and still ends in a zero byte. Two quotes take at most 2 × 163
    // = 326 of the 512 bytes, which leaves room for the words and numbers around them.
    std::snprintf(out, sizeof out, format, values...);
    return out;
  };
  switch (f.kind) {
    case finding_kind::zero_byte: return "zero byte in the line: the rest of the line is dropped";
    case finding_kind::carriage_return:
      return "carriage return before the line feed: kept as part of the line";
    case finding_kind::long_line:
      return say("line longer than %zu characters: the rest is read as a line of its own", LINE_PIECE);
    // The three kinds differ in why the number is odd, but the warning tells what was packed
    // instead, so they share a wording: text "007" with value 7 gives: number "007" packed as 7.
    // refusal_text keeps them apart, as there the reason is the message.
    case finding_kind::number_not_plain:
    case finding_kind::number_out_of_range:
    case finding_kind::byte_out_of_range:
      return say("number \"%s\" packed as %d", quoted(f.text).text, as_int(v[0]));
    // The context is a string_view, which need not end in a zero byte, so its length goes along as
    // the precision.
    case finding_kind::text_before_words:
      return say("text \"%s\" before \"%.*s\" ignored", quoted(f.text).text, size_of(f.context),
                 f.context.data());
    case finding_kind::indentation_not_blanks:
      return say("indentation \"%s\" is not blanks and tabs: skipped", quoted(f.text).text);
    case finding_kind::second_guide_type:
      return say("second guide-type line (the first is line %lld): its byte %d is written too", as_long(v[0]),
                 as_int(v[1]));
    case finding_kind::guide_type_after_record:
      return say("guide-type line after the first record (line %lld): the output is not a guide file",
                 as_long(v[0]));
    case finding_kind::guide_type_words:
      return say("guide-type line does not begin with \"%.*s\": its byte packed as %d",
                 size_of(GUIDE_TYPE_PREFIX), GUIDE_TYPE_PREFIX.data(), as_int(v[0]));
    case finding_kind::record_not_as_printed:
      // Two quotes in one call are fine here, since each temporary has a buffer of its own;
      // shown_name, with its single static buffer, could not be used twice like this.
      return say("record line \"%s\" packed as %s/%d/%d/%d", quoted(f.text).text, quoted(f.context).text,
                 as_int(v[0]), as_int(v[1]), as_int(v[2]));
    case finding_kind::closing_without_subrecord:
      return "subrecord closing line with no subrecord open: ignored";
    case finding_kind::text_after_record_end:
      return say("text \"%s\" after \"}\" ignored", quoted(f.text).text);
    case finding_kind::item_after_subrecord_end:
      return say("item line after the subrecord's closing line: packed in subrecord %s",
                 quoted(f.context).text);
    case finding_kind::colon_not_followed_by_blank:
      return say("character \"%s\" after the colon skipped: the value read is \"%s\"", quoted(f.text).text,
                 quoted(f.context).text);
    case finding_kind::text_after_string:
      return say("text \"%s\" after the closing \"}\": the string packed as \"%s\"", quoted(f.text).text,
                 quoted(f.context).text);
    case finding_kind::string_joined:
      return say("string joined over %lld lines, without their line feeds: packed as \"%s\"", as_long(v[0]),
                 quoted(f.context).text);
    case finding_kind::link_not_as_printed:
      return say("link \"%s\" packed as %s/%d", quoted(f.text).text, quoted(f.context).text, as_int(v[0]));
    case finding_kind::link_with_subnumber_not_as_printed:
      return say("link \"%s\" packed as %s/%d/%d", quoted(f.text).text, quoted(f.context).text, as_int(v[0]),
                 as_int(v[1]));
    case finding_kind::no_value: return "item line without a value: no item packed";
    case finding_kind::zero_block_count:
      return say("block count 0 packed as %d, worked out from the file's size", as_int(v[0]));
    case finding_kind::no_guide_type: return "no guide-type line: the output is not a guide file";
    // Kinds that are worded as refusals alone, such as record_not_closed, end up here and would
    // print a warning with no text. A new kind that can be a guess needs its case above.
    default: return "";
  }
}

// The reason of a parse error: what the strict reading refuses, or what
// no reading can pack.
const char* refusal_text(const finding& f, message& out) {
  // Works as warning_text does, with the result in a literal or in the caller's buffer. Kinds
  // found in both functions are worded here without what was packed, because nothing is packed
  // from a refused line.
  const auto say = [&out](const char* format, auto... values) {
    // The bound is half of what a message holds. One quote of at most 163 characters and the words
    // that the callers of about put round it stay below it; anything longer is cut.
    std::snprintf(out, 256, format, values...);
    return out;
  };
  // Puts the quoted text between two pieces of wording and supplies the blanks itself, so neither
  // piece carries one. With text 300, byte_out_of_range gives: number "300" is outside 0 to 255.
  const auto about = [&say, &f](const char* what, const char* after) {
    return say("%s \"%s\" %s", what, quoted(f.text).text, after);
  };
  switch (f.kind) {
    case finding_kind::zero_byte: return "zero byte in the line";
    case finding_kind::carriage_return: return "carriage return before the line feed";
    case finding_kind::long_line: return say("line longer than %zu characters", LINE_PIECE);
    case finding_kind::number_not_plain: return about("number", "is not a plain decimal");
    case finding_kind::number_out_of_range: return about("number", "is outside the signed 32-bit range");
    case finding_kind::byte_out_of_range: return about("number", "is outside 0 to 255");
    case finding_kind::text_before_words:
      return say("text \"%s\" before \"%.*s\"", quoted(f.text).text, size_of(f.context), f.context.data());
    case finding_kind::indentation_not_blanks: return about("indentation", "is not blanks and tabs");
    case finding_kind::second_guide_type:
      return say("second guide-type line (the first is line %lld)", as_long(f.values[0]));
    case finding_kind::guide_type_words:
      return say("guide-type line does not begin with \"%.*s\"", size_of(GUIDE_TYPE_PREFIX),
                 GUIDE_TYPE_PREFIX.data());
    case finding_kind::bad_record_start: return "bad record start";
    case finding_kind::unknown_record_type: return "unknown record type";
    case finding_kind::record_inside_record: return "record line inside an open record";
    case finding_kind::no_guide_type_before_record: return "no guide-type line before the first record";
    case finding_kind::record_begins_with_slash: return "record line begins with \"/\"";
    case finding_kind::record_without_brace: return "record line does not end in \" {\"";
    case finding_kind::bad_subrecord: return "bad subrecord";
    case finding_kind::unknown_subrecord_type: return "bad subrecord type";
    case finding_kind::subrecord_outside_record: return "subrecord outside a record";
    case finding_kind::subrecord_without_brace: return "subrecord line does not end in \" {\"";
    case finding_kind::closing_without_subrecord: return "subrecord closing line with no subrecord open";
    case finding_kind::text_after_record_end: return about("text", "after \"}\"");
    case finding_kind::record_end_outside_record: return "record end outside a record";
    case finding_kind::record_not_closed: return "record not closed at end of input";
    case finding_kind::out_of_memory: return "unable to allocate buffer space";
    case finding_kind::item_after_subrecord_end: return "item line after the subrecord's closing line";
    case finding_kind::unknown_attribute: return "unknown attribute";
    case finding_kind::colon_not_followed_by_blank:
      return about("character", "after the colon is not a blank");
    case finding_kind::not_a_string: return "doesn't look like a string";
    case finding_kind::string_not_closed_on_line: return "string has no closing \"}\" on its line";
    case finding_kind::string_unfinished: return "error during multi-line string";
    case finding_kind::string_too_long: return "string too long";
    case finding_kind::text_after_string: return about("text", "after the closing \"}\"");
    case finding_kind::unknown_link_type: return "unknown link type";
    case finding_kind::link_begins_with_slash: return about("link", "begins with \"/\"");
    case finding_kind::link_past_three_fields: return about("link", "has more than three fields");
    case finding_kind::no_value: return "item line without a value";
    case finding_kind::link_without_number: return "link without link number";
    case finding_kind::link_subnumber_without_one: return "link subnumber without link number 1";
    case finding_kind::link_one_without_subnumber: return "link number 1 without subnumber";
    case finding_kind::item_outside_record: return "item outside a record";
    case finding_kind::attribute_above_63: return "attribute number above 63";
    case finding_kind::int_of_attribute_0: return "int item of attribute 0";
    // Both kinds give the same reason, but say_before_refusal adds a line with the name and the
    // system's error for cannot_open_file alone: without a name there is neither to show.
    case finding_kind::no_file_name:
    case finding_kind::cannot_open_file: return "can't open data file";
    case finding_kind::cannot_read_file: return "can't read data file";
    case finding_kind::bad_file_value: return "bad file value";
    case finding_kind::file_value_words:
      return say("file value does not begin with \"%.*s\"", size_of(FILE_SIZE_WORDS), FILE_SIZE_WORDS.data());
    case finding_kind::file_too_large: return "file size out of range";
    case finding_kind::zero_block_size: return "block size 0 with block count 0";
    case finding_kind::size_not_multiple: return "file is not multiple of 131072";
    case finding_kind::zero_block_count:
      return say("block count 0, where the file's size gives %d", as_int(f.values[0]));
    case finding_kind::wrong_file_size: return "file is of wrong size";
    case finding_kind::file_changed: return "data file changed while being read";
    // Reached by kinds that are worded as guesses alone, such as string_joined. A kind that
    // becomes a refusal needs a case here, or the parse error states no reason.
    default: return "";
  }
}

// A name from the listing or the command line as a message shows it: a path
// at most, control characters escaped, cut short with "...".
const char* shown_name(std::string_view name) {
  // The buffer is static and overwritten by the next call, so use the result before calling again
  // and do not call this twice within one message. The three bytes beyond shown_size are for the
  // dots.
  static char shown[shown_size(PATH_MAX) + 3];
  if (show_text(name, shown, shown_size(PATH_MAX)) < name.size()) std::strcat(shown, "...");
  return shown;
}

// The findings after which what is written is not a guide file: a run that
// puts a guide file in place with -o refuses them.
bool leaves_no_guide_file(const finding& f) {
  return f.kind == finding_kind::second_guide_type || f.kind == finding_kind::guide_type_after_record ||
         f.kind == finding_kind::no_guide_type;
}

// Takes no account of the limit: warn decides that first. The line number is the finding's own, as
// the encoder recorded it.
void print_warning(const finding& f) {
  message text;
  before_message();
  std::fprintf(stderr, "recpack: %s:%lld: %s\n", shown_name(listing_name()), as_long(f.line),
               warning_text(f, text));
}

// A warning that -o refuses is shown whatever the count, after the count of
// those held back, and ends the run.
void warn(const finding& f) {
  // This test comes before the limit, so that the reason the run ends cannot be among the warnings
  // held back. It relies on end_run not returning; otherwise the same finding would be counted and
  // perhaps printed again below. Without -o the finding is an ordinary warning and packing goes
  // on.
  if (leaves_no_guide_file(f) && writes_to_file()) {
    report_warnings_not_shown();
    print_warning(f);
    end_run();
  }
  if (warnings.take()) print_warning(f);
}

// What a few refusals say first, on a line of its own: the attribute name
// that is not known, and the attached file that could not be had and why.
void say_before_refusal(const finding& f) {
  if (f.kind == finding_kind::unknown_attribute) {
    char shown[shown_size(LINE_PIECE + 2)];
    show_text(f.text, shown, sizeof shown);
    before_message();
    std::fprintf(stderr, "unknown attr=[%s]\n", shown);
  } else if (f.kind == finding_kind::cannot_open_file || f.kind == finding_kind::cannot_read_file) {
    // The error number comes from the finding, not from errno, which later calls may have changed
    // since the file operation failed.
    report_errno(shown_name(f.text), f.error);
  }
}

// What a few refusals say after, where the reason alone leaves the fix to
// guess: the sizes that disagree, and the tag prefixes of recdump -vv.
void say_after_refusal(const finding& f) {
  // Follows the parse error directly, so the reader sees the reason first. For a listing that
  // gives 3 × 131072 and a file of 393000 bytes, the line shows 393000 bytes against 393216.
  if (f.kind == finding_kind::wrong_file_size) {
    const auto& v = f.values;
    std::fprintf(stderr, "recpack: %s: %lld bytes, the listing gives %lld × %lld = %lld\n", shown_name(f.text),
                 as_long(v[0]), as_long(v[1]), as_long(v[2]), as_long(v[1] * v[2]));
  } else if (f.kind == finding_kind::unknown_attribute && begins_with_tag_prefix(f.line_text)) {
    std::fputs("recpack: lines printed by recdump -vv do not pack; dump without -vv\n", stderr);
  }
}

// The order is what the user reads: the detail that explains the reason, the count of warnings
// held back, the reason with the listing's line beneath it, then the hint. Since it does not
// return, whatever must be printed has to come before end_run.
[[noreturn]] void refuse(const finding& f) {
  say_before_refusal(f);
  report_warnings_not_shown();
  message reason;
  before_message();
  std::fprintf(stderr, "parse error at line %lld: %s\n\t%.*s\n", as_long(f.line), refusal_text(f, reason),
               size_of(f.line_text), f.line_text.data());
  say_after_refusal(f);
  end_run();
}

}  // namespace

// A line can carry a guess and a refusal at once. The guess is handled first because refuse ends
// the run, and the warning would otherwise be lost.
void settle_findings(const encoder& encoder, line_status status) {
  if (encoder.guessed()) warn(encoder.guess());
  if (status == line_status::refused) refuse(encoder.refusal());
  if (status == line_status::stopped) listing_read_failed();
}

void write_finished(const encoder& encoder) { write_guide(encoder.output()); }

void settle_end(encoder& encoder, bool refuse_no_guide_type) {
  // finish has to run before the guess is looked at, since it is what judges the end of the
  // listing. A refusal there, such as a record left open, ends the run before any closing warning.
  if (encoder.finish() == line_status::refused) refuse(encoder.refusal());
  if (encoder.guessed()) {
    report_warnings_not_shown();
    message text;
    before_message();
    // Printed without the listing's name and line number, as it concerns the whole listing and not
    // one line of it. The text is the same whether or not the run then ends; refuse_no_guide_type
    // decides just that.
    std::fprintf(stderr, "recpack: %s\n", warning_text(encoder.guess(), text));
    if (refuse_no_guide_type) end_run();
  }
  report_warnings_not_shown();
}

// Call it before the last message of a run, as warn, refuse and settle_end do, so that the message
// telling why the run ended is not followed by the count.
void report_warnings_not_shown() { warnings.report_rest("recpack"); }
