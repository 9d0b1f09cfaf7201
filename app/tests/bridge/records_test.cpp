// Byte-exact JSON of the result records, and the view state and input assignment readers with
// their object and array forms and error texts.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "bridge/input_assignment_json.hpp"
#include "bridge/records.hpp"
#include "bridge/view_state.hpp"

using Json = nlohmann::json;
using namespace sorvane;

namespace {

// Parsed into the meter's id and also spliced into the expected text, so it has to be in the exact
// form the writer produces.
const char* const kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";
// JSON has no spelling for NaN or infinity; the records are expected to write both as null.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TrackMeter meter(float l, float r) {
  TrackMeter m;
  m.track_id = parse_uuid(kId);
  m.peak_l = l;
  m.peak_r = r;
  return m;
}

// Round trip through reader and writer, folded into one string: the rewritten JSON on success, or
// "!" and the message on refusal. Only ReadError is caught, so the text passed in must be valid
// JSON; a parser exception would escape.
std::string read_assignment(const std::string& text) {
  try {
    return input_assignment_to_json(input_assignment_from_value(Json::parse(text)));
  } catch (const sorvane::json::ReadError& e) {
    return std::string("!") + e.what();
  }
}

// Same convention as read_assignment, for the whole view state.
std::string read_view(const std::string& text) {
  try {
    return view_state_to_json(view_state_from_value(Json::parse(text)));
  } catch (const sorvane::json::ReadError& e) {
    return std::string("!") + e.what();
  }
}

// Reads a value as a file reader does: parsed keeping repeated keys.
std::string read_view_from_file(const std::string& text) {
  try {
    // The parser fills this beside the value and the reader consults it through the pointer, so it
    // has to outlive the read. Without it the reader cannot tell that a key was repeated.
    sorvane::json::RepeatedKeys repeats;
    Json v = sorvane::json::parse_keeping_repeats(text, repeats);
    return view_state_to_json(view_state_from_value(v, &repeats));
  } catch (const sorvane::json::ReadError& e) {
    return std::string("!") + e.what();
  }
}

// The 28 members in written order. The array form uses the same order, so moving a member here
// would also change what each array position means.
const std::string kDefaultView =
    R"({"positionFrames":0,"clickOn":false,"clickVolume":0.75,"masterVolume":0.707,)"
    R"("talkbackReceiveVolume":0.75,"loopEnabled":false,"loopStartFrame":0,"loopEndFrame":0,)"
    R"("viewStartFrame":0,"viewEndFrame":0,"waveformZoom":1.0,"mutedTracks":{},"soloedTracks":{},)"
    R"("armedTracks":{},"trackVolumes":{},"trackPans":{},"inputDevice":null,"outputDevice":null,)"
    R"("trackInputAssignment":{},"trackInputTrim":{},"trackInputMonitor":{},"punchEnabled":false,)"
    R"("punchInFrame":0,"punchOutFrame":0,"countIn":false,"activeTakeIds":{},"mixerOpen":null,)"
    R"("mixerHeight":null})";

}  // namespace

// Whole strings are compared, so key order, number spelling and escaping are all fixed by these
// cases. The records are built by position, which makes the order of their fields matter as well.
TEST(Records, GoldenJson) {
  // The float 0.1f must come out as 0.1, not as the longer digits it gets when widened to double.
  // Non-finite values turn into null in place, so the three recording peaks stay three entries.
  TransportPosition pos{48000, true, {meter(kNaN, 0.1f)}, {0.5f, kInf, 0.25f}};
  EXPECT_EQ(to_json(pos),
            R"({"position_frames":48000,"playing":true,"track_meters":[{"track_id":")" +
                std::string(kId) +
                R"(","peak_l":null,"peak_r":0.1}],"rec_peaks":[0.5,null,0.25]})");
  EXPECT_EQ(to_json(TransportPosition{}),
            R"({"position_frames":0,"playing":false,"track_meters":[],"rec_peaks":[]})");
  // The largest 64-bit value has to be written as an integer; passing through a double would lose
  // its last digits.
  EXPECT_EQ(to_json(TransportStatus{true, 18446744073709551615ull}),
            R"({"playing":true,"position_frames":18446744073709551615})");
  // 512 frames at 48000 Hz is 512 / 48000 * 1000 = 10.666… ms, written with the digits needed to
  // read back the same double.
  EXPECT_EQ(to_json(LatencyInfo{512, 512.0 / 48000.0 * 1000.0}),
            R"({"compensation_frames":512,"compensation_ms":10.666666666666666})");
  // A floating-point zero keeps its fraction as 0.0, while the integer beside it is a bare 0.
  EXPECT_EQ(to_json(LatencyInfo{}), R"({"compensation_frames":0,"compensation_ms":0.0})");
  EXPECT_EQ(to_json(AudioFileInfo{48000, 2, 96000}),
            R"({"sample_rate":48000,"channels":2,"duration_frames":96000})");
  EXPECT_EQ(to_json(LoadedAudio{{0.1f, 1.0f}, {0.1f}, {}, 2000, 96000, 48000, 1}),
            R"({"peaks":[0.1,1.0],"peaks_l":[0.1],"peaks_r":[],"duration_ms":2000,)"
            R"("duration_frames":96000,"sample_rate":48000,"channels":1})");
  // The path in memory is C:\a"b.wav; both the backslash and the quote must be escaped on output.
  EXPECT_EQ(to_json(ImportedTake{"t1", {kNaN}, {0.5f}, {0.75f}, 10, 441, 44100, 2, "C:\\a\"b.wav"}),
            R"({"take_id":"t1","peaks":[null],"peaks_l":[0.5],"peaks_r":[0.75],"duration_ms":10,)"
            R"("duration_frames":441,"sample_rate":44100,"channels":2,"wav_path":"C:\\a\"b.wav"})");
  EXPECT_EQ(to_json(RecordingStarted{"a", "b"}), R"({"take_id":"a","track_id":"b"})");
  // The first inner braces fill the main pass and the second the list of further passes, which is
  // written as an empty array and not left out.
  RecordingSummary sum{{"a", "b", 100, 5, "/r/a.wav", 1}, {}};
  EXPECT_EQ(to_json(sum), R"({"take_id":"a","track_id":"b","duration_frames":100,"start_frame":5,)"
                          R"("wav_path":"/r/a.wav","channels":1,"takes":[]})");
  // A nested pass has the same six keys as the summary itself, but no takes list of its own.
  sum.takes.push_back(RecordedPass{"p", "b", 40, 7, "/r/p.wav", 2});
  EXPECT_EQ(to_json(sum),
            R"({"take_id":"a","track_id":"b","duration_frames":100,"start_frame":5,)"
            R"("wav_path":"/r/a.wav","channels":1,"takes":[{"take_id":"p","track_id":"b",)"
            R"("duration_frames":40,"start_frame":7,"wav_path":"/r/p.wav","channels":2}]})");
  sum.takes.clear();
  // The lost_frames key comes after takes and shows up only now; the two outputs above, with the
  // field at its default, do not have it.
  sum.lost_frames = 1024;
  EXPECT_EQ(to_json(sum), R"({"take_id":"a","track_id":"b","duration_frames":100,"start_frame":5,)"
                          R"("wav_path":"/r/a.wav","channels":1,"takes":[],"lost_frames":1024})");
  // Only inputs are filled, to show that an empty outputs list is still written.
  AudioDeviceList devices;
  devices.inputs.push_back(AudioDeviceInfo{"Mic", "Mic", true, 2});
  EXPECT_EQ(to_json(devices),
            R"({"inputs":[{"id":"Mic","name":"Mic","is_default":true,"channel_count":2}],)"
            R"("outputs":[]})");
}

TEST(Records, DurationMs) {
  EXPECT_EQ(duration_ms(96000, 48000), 2000u);
  EXPECT_EQ(duration_ms(1, 3000), 0u);  // truncated toward zero
  // 44099 * 1000 / 44100 is about 999.98, so rounding to nearest would give 1000 here.
  EXPECT_EQ(duration_ms(44099, 44100), 999u);
  // A sample rate of zero answers 0 instead of dividing by it.
  EXPECT_EQ(duration_ms(5, 0), 0u);
  // At 1 Hz each frame lasts 1000 ms, so the true result does not fit in 64 bits; it is held at
  // the maximum and must not wrap.
  EXPECT_EQ(duration_ms(std::numeric_limits<std::uint64_t>::max(), 1),
            std::numeric_limits<std::uint64_t>::max());
}

// Runs each input through read_assignment. In the object form key order is free and unknown keys
// are skipped, even a channel given with none; the output is in the fixed order with type first.
TEST(InputAssignmentJson, ReadsObjectAndArrayForms) {
  struct Case {
    const char* in;
    std::string out;  // compact text written back, or "!" and the reader's message
  };
  // The variant list is shared by the two unknown-variant messages, one from the object form and
  // one from the array form. Names are case-sensitive, so Mono is unknown.
  const std::string variants = "one of `none`, `mono`, `stereo`";
  // Channels are whole numbers from 0 to 65535. An integer outside that is an invalid value, but
  // 2.0 is an invalid type even though it is whole. In arrays the first element picks the variant
  // and the lengths in messages count only what follows it: ["stereo",1] has length 1 of 2, and
  // ["stereo",0,1,2] has length 3. An empty array lacks its type, just as an object without one
  // does.
  const Case cases[] = {
      {R"({"type":"mono","channel":0})", R"({"type":"mono","channel":0})"},
      {R"({"channel":65535,"type":"mono"})", R"({"type":"mono","channel":65535})"},
      {R"({"right":1,"left":0,"x":[],"type":"stereo"})", R"({"type":"stereo","left":0,"right":1})"},
      {R"({"type":"none","channel":3})", R"({"type":"none"})"},
      {R"({"channel":2})", "!missing field `type`"},
      {R"({"type":"Mono","channel":2})", "!unknown variant `Mono`, expected " + variants},
      {R"({"type":5})", "!invalid type: integer `5`, expected variant identifier"},
      {R"({"type":"stereo"})", "!missing field `left`"},
      {R"({"type":"stereo","left":0})", "!missing field `right`"},
      {R"({"type":"mono"})", "!missing field `channel`"},
      {R"({"type":"mono","channel":65536})", "!invalid value: integer `65536`, expected u16"},
      {R"({"type":"mono","channel":70000})", "!invalid value: integer `70000`, expected u16"},
      {R"({"type":"mono","channel":-1})", "!invalid value: integer `-1`, expected u16"},
      {R"({"type":"mono","channel":2.0})", "!invalid type: floating point `2.0`, expected u16"},
      {R"({"type":"mono","channel":1.5})", "!invalid type: floating point `1.5`, expected u16"},
      {R"({"type":"mono","channel":"2"})", "!invalid type: string \"2\", expected u16"},
      {"null", "!invalid type: null, expected internally tagged enum InputAssignment"},
      {"\"mono\"",
       "!invalid type: string \"mono\", expected internally tagged enum InputAssignment"},
      {"3", "!invalid type: integer `3`, expected internally tagged enum InputAssignment"},
      {R"(["stereo",0,1])", R"({"type":"stereo","left":0,"right":1})"},
      {R"(["mono",2])", R"({"type":"mono","channel":2})"},
      {R"(["none"])", R"({"type":"none"})"},
      {R"([])", "!missing field `type`"},
      {R"(["mono"])",
       "!invalid length 0, expected struct variant InputAssignment::Mono with 1 element"},
      {R"(["stereo",1])",
       "!invalid length 1, expected struct variant InputAssignment::Stereo with 2 elements"},
      {R"(["none",1])", "!invalid length 1, expected 0 elements in sequence"},
      {R"(["mono",2,3])", "!invalid length 2, expected 1 element in sequence"},
      {R"(["stereo",0,1,2])", "!invalid length 3, expected 2 elements in sequence"},
      {R"(["stereo",0,"x"])", "!invalid type: string \"x\", expected u16"},
      {R"(["solo",0])", "!unknown variant `solo`, expected " + variants},
  };
  // The input is added to the failure text because all rows share this one line.
  for (const auto& c : cases) EXPECT_EQ(read_assignment(c.in), c.out) << c.in;
}

TEST(InputAssignmentJson, PrettyAndRepeatedKeysInFiles) {
  sorvane::json::Writer w(sorvane::json::Writer::Style::Pretty);
  // Each assignment is written as the value of a key already opened by the caller, so its members
  // must be indented one level below that key.
  w.begin_object().key("a");
  write_input_assignment(w, InputAssignment::stereo(3, 4));
  w.key("b");
  write_input_assignment(w, InputAssignment::none());
  w.end_object();
  EXPECT_EQ(w.str(),
            "{\n  \"a\": {\n    \"type\": \"stereo\",\n    \"left\": 3,\n    \"right\": 4\n  },\n"
            "  \"b\": {\n    \"type\": \"none\"\n  }\n}");

  // The file route for a single assignment, with the same "!" convention as read_assignment.
  auto from_file = [](const std::string& text) -> std::string {
    try {
      sorvane::json::RepeatedKeys repeats;
      Json v = sorvane::json::parse_keeping_repeats(text, repeats);
      return input_assignment_to_json(input_assignment_from_value(v, &repeats));
    } catch (const sorvane::json::ReadError& e) {
      return std::string("!") + e.what();
    }
  };
  // A repeated known field is refused instead of letting one value win.
  EXPECT_EQ(from_file(R"({"type":"mono","channel":1,"channel":2})"), "!duplicate field `channel`");
  EXPECT_EQ(from_file(R"({"type":"none","type":"none"})"), "!duplicate field `type`");
  // The second left comes after right, so a repeat is found even when the two are not neighbours.
  EXPECT_EQ(from_file(R"({"type":"stereo","left":1,"right":2,"left":1})"),
            "!duplicate field `left`");
  // Only known fields are checked for repeats; x is skipped however often it occurs.
  EXPECT_EQ(from_file(R"({"type":"none","x":1,"x":2})"), R"({"type":"none"})");
  // A command argument keeps the last of repeated keys instead.
  EXPECT_EQ(read_assignment(R"({"type":"mono","channel":1,"channel":2})"),
            R"({"type":"mono","channel":2})");
}

TEST(ViewStateJson, DefaultsAndAcceptedForms) {
  EXPECT_EQ(view_state_to_json(SessionViewState{}), kDefaultView);
  // An empty object must give the same result as a default-constructed state, so no member is
  // required.
  EXPECT_EQ(read_view("{}"), kDefaultView);
  // Unknown keys (also ones differing only in case) are skipped; null means absent for the four
  // optional members.
  EXPECT_EQ(read_view(R"({"positionframes":5,"extra":[1,{"a":null}],"mixerOpen":null,)"
                      R"("mixerHeight":null,"inputDevice":null})"),
            kDefaultView);
  // An array fills members by position, and those past its end keep their defaults: one element
  // sets only positionFrames, three also set clickOn and clickVolume.
  SessionViewState only_pos;
  only_pos.position_frames = 48000;
  EXPECT_EQ(read_view("[48000]"), view_state_to_json(only_pos));
  SessionViewState three = only_pos;
  three.click_on = true;
  three.click_volume = 0.5;
  EXPECT_EQ(read_view("[48000,true,0.5]"), view_state_to_json(three));

  // Integers read as floats come back with a fraction; values are not range-checked.
  auto vs = view_state_from_value(Json::parse(
      R"({"clickVolume":1,"masterVolume":0.707,"trackVolumes":{"t":2.5},"mixerHeight":240,)"
      R"("mixerOpen":true,"outputDevice":"Speakers \"A\"","loopEndFrame":18446744073709551615,)"
      R"("trackInputAssignment":{"t":["stereo",0,1]},"activeTakeIds":{"t":"take"}})"));
  // The input was the integer 1; the member is a double, which is why it is written as 1.0 below.
  EXPECT_EQ(vs.click_volume, 1.0);
  EXPECT_EQ(vs.master_volume, 0.707);
  EXPECT_EQ(vs.mixer_height, 240.0);
  // The array form of an assignment is accepted inside the map too, and is written back as an
  // object.
  EXPECT_EQ(vs.track_input_assignment.at("t"), InputAssignment::stereo(0, 1));
  const std::string text = view_state_to_json(vs);
  EXPECT_NE(text.find(R"("clickVolume":1.0,"masterVolume":0.707,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("trackVolumes":{"t":2.5})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("loopEndFrame":18446744073709551615,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("outputDevice":"Speakers \"A\"")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("trackInputAssignment":{"t":{"type":"stereo","left":0,"right":1}})"),
            std::string::npos)
      << text;
  // The closing brace in the pattern also proves that mixerHeight is the last member.
  EXPECT_NE(text.find(R"("mixerOpen":true,"mixerHeight":240.0})"), std::string::npos) << text;
  // Reading the written text must give back an equal state, including the largest 64-bit frame and
  // the quoted device name.
  EXPECT_EQ(view_state_from_value(Json::parse(text)), vs);

  // A non-finite float (which JSON input cannot give) is written as null.
  SessionViewState inf;
  // One plain member and one map entry are set, so both places where a double is written are
  // covered.
  inf.waveform_zoom = std::numeric_limits<double>::infinity();
  inf.track_pans["t"] = std::numeric_limits<double>::quiet_NaN();
  const std::string inf_text = view_state_to_json(inf);
  EXPECT_NE(inf_text.find(R"("waveformZoom":null,)"), std::string::npos);
  EXPECT_NE(inf_text.find(R"("trackPans":{"t":null})"), std::string::npos);
}

TEST(ViewStateJson, RefusedValues) {
  // The err texts carry no "!"; the loop adds it to match what read_view returns.
  struct Case {
    const char* in;
    std::string err;
  };
  // Frame counts must be JSON integers: 1e3 is refused although it equals 1000, and the message
  // spells it 1000.0. A negative integer is an invalid value, not an invalid type. Null is refused
  // for members that are not optional, maps included. Errors from a map entry or nested assignment
  // come up unchanged, with no path to the entry. In the 29-element row every earlier value has an
  // acceptable type, so the length is the first thing to fail; [1,2] fails at its second slot,
  // clickOn.
  const Case cases[] = {
      {R"({"positionFrames":1234.5})", "invalid type: floating point `1234.5`, expected u64"},
      {R"({"positionFrames":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"positionFrames":1e3})", "invalid type: floating point `1000.0`, expected u64"},
      {R"({"positionFrames":null})", "invalid type: null, expected u64"},
      {R"({"positionFrames":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"clickOn":null})", "invalid type: null, expected a boolean"},
      {R"({"clickVolume":"1"})", "invalid type: string \"1\", expected f64"},
      {R"({"mutedTracks":{"t":"yes"}})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"mutedTracks":[]})", "invalid type: sequence, expected a map"},
      {R"({"trackPans":null})", "invalid type: null, expected a map"},
      {R"({"activeTakeIds":{"t":1}})", "invalid type: integer `1`, expected a string"},
      {R"({"inputDevice":5})", "invalid type: integer `5`, expected a string"},
      {R"({"mixerOpen":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"mixerHeight":"x"})", "invalid type: string \"x\", expected f64"},
      {R"({"trackInputAssignment":{"t":{"type":"mono","channel":70000}}})",
       "invalid value: integer `70000`, expected u16"},
      {R"({"trackInputAssignment":{"t":null}})",
       "invalid type: null, expected internally tagged enum InputAssignment"},
      {"[1,2]", "invalid type: integer `2`, expected a boolean"},
      {"[0,false,0,0,0,false,0,0,0,0,0,{},{},{},{},{},null,null,{},{},{},false,0,0,false,{},null,"
       "null,0]",
       "invalid length 29, expected fewer elements in array"},
      {"\"x\"", "invalid type: string \"x\", expected struct SessionViewState"},
      {"null", "invalid type: null, expected struct SessionViewState"},
      {"true", "invalid type: boolean `true`, expected struct SessionViewState"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_view(c.in), "!" + c.err) << c.in;
  // The full 28-element array is accepted.
  EXPECT_EQ(read_view("[0,false,0.75,0.707,0.75,false,0,0,0,0,1,{},{},{},{},{},null,null,{},{},{},"
                      "false,0,0,false,{},null,null]"),
            kDefaultView);
}

// These inputs go through the file route, where the parser records repeated keys for the reader.
TEST(ViewStateJson, FileReadingRefusesRepeatedFields) {
  EXPECT_EQ(read_view_from_file(R"({"clickOn":true,"clickOn":false})"),
            "!duplicate field `clickOn`");
  // Both values are the same, yet the repeat is refused, and it is found two levels down inside a
  // map entry.
  EXPECT_EQ(read_view_from_file(
                R"({"trackInputAssignment":{"t":{"type":"mono","channel":1,"channel":1}}})"),
            "!duplicate field `channel`");
  // Repeats inside a map keep the last value; repeated unknown keys do not matter.
  const std::string ok = read_view_from_file(R"({"mutedTracks":{"a":true,"a":false},"z":1,"z":2})");
  EXPECT_NE(ok.find(R"("mutedTracks":{"a":false})"), std::string::npos) << ok;
  // A syntax error is a read error too, not an escaping parser exception.
  EXPECT_EQ(read_view_from_file("{\"clickOn\":").substr(0, 1), "!");
}

// Fixes the indented form byte for byte: two spaces a level, empty maps kept as {} on one line,
// nulls written out and no newline after the last brace.
TEST(ViewStateJson, PrettyLayout) {
  SessionViewState vs;
  // A map of plain values, a map of objects and an optional string are filled, so expanded and
  // empty forms appear in the same text.
  vs.muted_tracks["t"] = true;
  vs.track_input_assignment["t"] = InputAssignment::mono(2);
  vs.input_device = "Mic";
  sorvane::json::Writer w(sorvane::json::Writer::Style::Pretty);
  write_view_state(w, vs);
  const std::string expected =
      "{\n"
      "  \"positionFrames\": 0,\n"
      "  \"clickOn\": false,\n"
      "  \"clickVolume\": 0.75,\n"
      "  \"masterVolume\": 0.707,\n"
      "  \"talkbackReceiveVolume\": 0.75,\n"
      "  \"loopEnabled\": false,\n"
      "  \"loopStartFrame\": 0,\n"
      "  \"loopEndFrame\": 0,\n"
      "  \"viewStartFrame\": 0,\n"
      "  \"viewEndFrame\": 0,\n"
      "  \"waveformZoom\": 1.0,\n"
      "  \"mutedTracks\": {\n"
      "    \"t\": true\n"
      "  },\n"
      "  \"soloedTracks\": {},\n"
      "  \"armedTracks\": {},\n"
      "  \"trackVolumes\": {},\n"
      "  \"trackPans\": {},\n"
      "  \"inputDevice\": \"Mic\",\n"
      "  \"outputDevice\": null,\n"
      "  \"trackInputAssignment\": {\n"
      "    \"t\": {\n"
      "      \"type\": \"mono\",\n"
      "      \"channel\": 2\n"
      "    }\n"
      "  },\n"
      "  \"trackInputTrim\": {},\n"
      "  \"trackInputMonitor\": {},\n"
      "  \"punchEnabled\": false,\n"
      "  \"punchInFrame\": 0,\n"
      "  \"punchOutFrame\": 0,\n"
      "  \"countIn\": false,\n"
      "  \"activeTakeIds\": {},\n"
      "  \"mixerOpen\": null,\n"
      "  \"mixerHeight\": null\n"
      "}";
  EXPECT_EQ(w.str(), expected);
}
