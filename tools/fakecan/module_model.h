// What a simulated control module shows, decoded from the console's output commands: key LEDs,
// icons and number displays, 10-character text fields, bar graphs and LED rows, key labels and
// key colours, OLED text and marks, circular bar graphs, brightness, motor targets and the motor
// control coefficients.
//
// The model is a sorted table of entries, one per visible item ("text 00" -> "\"ABCDEFGHIJ\""),
// so that it prints as stable text and two models compare with ==. An item in its power-on state
// (LED off, blank text, display off, bar empty) has no entry: a model rebuilt by the console's
// replay after a power cycle then equals the one before it, whatever order the commands came in.
//
// Apply() takes one command frame to this module and reports every entry it changed through the
// change callback ("set KEY VALUE" or "clear KEY"). Unknown commands change nothing and answer
// false. Not thread-safe; the simulator uses it from its one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace fakecan {

class ModuleModel {
public:
    using Change = std::function<void(const std::string& key, const std::string* value)>;

    // True when the command is one of the output commands this model knows.
    bool Apply(uint8_t cmd, const uint8_t* data, uint8_t length, const Change& change);
    // Forgets everything shown, as at power-off; a motor fader stays where its motor left it.
    void PowerOff(const Change& change);

    const std::map<std::string, std::string>& entries() const { return entries_; }
    // The displayed value of a number display pattern ("number 7", "arrow up", "dots 3", or
    // "rows 1C 10 08 08 08" when it is none of those).
    static std::string DescribeRows(const uint8_t rows[5]);

private:
    void Set(const std::string& key, const std::string& value, const Change& change);
    void Erase(const std::string& key, const Change& change);
    void EraseWithPrefix(const std::string& prefix, const Change& change);
    void TextChanged(uint8_t field, const Change& change);
    void OledChanged(uint8_t area, uint8_t y, const Change& change);

    std::map<std::string, std::string> entries_;
    std::map<uint8_t, std::string> text_;  // field -> 10 characters as received
    // OLED: (area, y) -> x -> (font, character)
    std::map<std::pair<uint8_t, uint8_t>, std::map<int, std::pair<uint8_t, char>>> oled_;
    std::map<uint8_t, std::map<uint8_t, std::string>> label_;  // key -> y -> line
};

}  // namespace fakecan
