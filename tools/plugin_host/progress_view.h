// What plugin-host shows of the statements: one redrawn progress line on a
// console, a line per entry into a pipe or file, or (--raw) each statement.
#pragma once

#include <cstdint>
#include <string>

enum class ViewMode { Console, Lines, Raw };

class ProgressView {
public:
    explicit ProgressView(ViewMode mode);

    // One statement as the window received it (ANSI bytes).
    void Take(const char* statement);
    // Redraws the console line when its clock has moved on a second.
    void Tick();
    // Draws the last state and ends the line; call once the job is over.
    void Finish();

    std::uint32_t Statements() const { return statements_; }
    std::uint32_t Names() const { return names_; }
    // Seconds since the view was made, for the summary.
    double Elapsed() const;

private:
    void Draw();

    ViewMode mode_;
    unsigned long long started_;
    unsigned long long lastDraw_ = 0;
    unsigned long long drawnSecond_ = ~0ull;
    std::uint32_t statements_ = 0;
    std::uint32_t names_ = 0;
    int percent_ = 0;
    std::string name_;           // the latest name, ANSI
    bool namePrinted_ = true;    // Lines: the latest name has its line
};
