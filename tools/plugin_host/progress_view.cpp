/*
 * Turns the plug-in's statements into what plugin-host shows. In Raw mode each statement is
 * escaped onto its own line. Otherwise, name statements and percentage statements update the
 * latest name and percent. In Lines mode each name gets one line, tagged with the first percentage
 * that follows it, or with blanks if none came. In Console mode one status line is redrawn, at
 * most every RedrawMs from Take and once a second from Tick. Finish must be called once at the
 * end, to print the last name or draw the final line.
 */
#include "progress_view.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "host_output.h"
#include "host_support/escaped_bytes.h"
#include "plugin_api.h"

namespace {

constexpr std::string_view NamePrefix = PLUGIN_FILE_NAME_VARIABLE " = '";
constexpr std::string_view ProgressPrefix = PLUGIN_PROGRESS_VARIABLE " = '";
constexpr int BarWidth = 20;
constexpr unsigned long long RedrawMs = 50;  // a console redraw is slow: at most 20 a second

// The text between a statement's opening quote and its last byte, which
// closes it; a quote inside a name is not escaped, so only the last counts.
bool Value(std::string_view statement, std::string_view prefix, std::string_view& value) {
    // The size check refuses a statement that is only the prefix. Its last byte would be the
    // prefix's own quote, and the length below would go negative. After the prefix, the text a'b'
    // yields a'b.
    if (statement.substr(0, prefix.size()) != prefix || statement.size() == prefix.size() ||
        statement.back() != '\'')
        return false;
    value = statement.substr(prefix.size(), statement.size() - prefix.size() - 1);
    return true;
}

// Minutes are not wrapped into hours, so 3725 seconds gives "62:05".
std::wstring Clock(unsigned long long seconds) {
    wchar_t text[32];
    std::swprintf(text, 32, L"%llu:%02llu", seconds / 60, seconds % 60);
    return text;
}

}  // namespace

ProgressView::ProgressView(ViewMode mode) : mode_(mode), started_(GetTickCount64()) {}

double ProgressView::Elapsed() const { return static_cast<double>(GetTickCount64() - started_) / 1000.0; }

void ProgressView::Take(const char* statement) {
    ++statements_;
    if (mode_ == ViewMode::Raw) {
        WriteOutBytes(host_support::EscapeBytes(statement) + '\n');
        return;
    }
    std::string_view value;
    if (Value(statement, NamePrefix, value)) {
        // A new name that arrives before any percentage for the previous one still gives the
        // previous name its line, with a blank tag. namePrinted_ starts true, so the first name
        // prints no empty line.
        if (mode_ == ViewMode::Lines && !namePrinted_) WriteOutLine("[    ] " + name_);
        ++names_;
        name_.assign(value);
        namePrinted_ = false;
    } else if (Value(statement, ProgressPrefix, value)) {
        // atoi gives 0 for text that is no number.
        percent_ = std::atoi(std::string(value).c_str());
        // Only the first percentage after a name prints its line. Later ones for the same name
        // only update the console bar's value.
        if (mode_ == ViewMode::Lines && !namePrinted_) {
            char shown[16];
            std::snprintf(shown, sizeof shown, "[%3d%%] ", percent_);
            WriteOutLine(shown + name_);
            namePrinted_ = true;
        }
    } else {
        Note("statement %u is neither a name nor a percentage: %s", statements_,
             host_support::EscapeBytes(statement).c_str());
    }
    // Console redraws from statements are throttled to RedrawMs. lastDraw_ starts at 0, so the
    // first statement draws at once.
    if (mode_ == ViewMode::Console && GetTickCount64() - lastDraw_ >= RedrawMs) Draw();
}

void ProgressView::Tick() {
    // drawnSecond_ starts at ~0, which no elapsed second equals, so the first Tick always draws.
    if (mode_ == ViewMode::Console && (GetTickCount64() - started_) / 1000 != drawnSecond_) Draw();
}

void ProgressView::Finish() {
    if (mode_ == ViewMode::Console) {
        Draw();
        EndStatusLine();
    } else if (mode_ == ViewMode::Lines && !namePrinted_) {
        WriteOutLine("[    ] " + name_);
        namePrinted_ = true;
    }
}

void ProgressView::Draw() {
    const unsigned long long now = GetTickCount64();
    lastDraw_ = now;
    drawnSecond_ = (now - started_) / 1000;

    // Percent 37 fills 37*20/100 = 7 cells. Values below 0 or above 100 are clamped to an empty or
    // full bar.
    const int filled = percent_ <= 0 ? 0 : percent_ >= 100 ? BarWidth : percent_ * BarWidth / 100;
    std::wstring line = L"[" + std::wstring(static_cast<std::size_t>(filled), L'#') +
                        std::wstring(static_cast<std::size_t>(BarWidth - filled), L'-') + L"] ";
    wchar_t numbers[64];
    std::swprintf(numbers, 64, L"%3d%%  %u %ls  ", percent_, names_, names_ == 1 ? L"entry" : L"entries");
    line += numbers;
    line += Clock(drawnSecond_);
    line += L"  ";

    // The name fills what is left of the line, its end kept when it is too long.
    const std::size_t width = static_cast<std::size_t>(ConsoleWidth() - 1);
    std::wstring name = Widen(name_);
    // When the fixed part already fills the width, it is cut and no name is shown. Otherwise a
    // long name keeps only its last room-3 characters behind "...", and with 3 or fewer columns
    // free it is dropped. For example, with room 10 a 25-character name shows as "..." plus its
    // last 7 characters.
    if (line.size() < width) {
        const std::size_t room = width - line.size();
        if (name.size() > room) name = room > 3 ? L"..." + name.substr(name.size() - (room - 3)) : L"";
        line += name;
    } else {
        line.resize(width);
    }
    DrawStatusLine(line);
}
