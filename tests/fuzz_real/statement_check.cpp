/*
 * Checks each statement the host's window receives during a job as it arrives, keeping only
 * counts, the first name and at most five problems in a StatementTally. TakeStatement runs for
 * each message in arrival order. It flips expectProgress after each name and each progress, so the
 * pair order can be checked. FinishStatements must run once at the job's end to catch a final name
 * left without its progress.
 */
#include "statement_check.h"

#include <cstring>
#include <string_view>

#include "host_interface/plugin_api.h"
#include "host_support/escaped_bytes.h"

namespace {

constexpr std::string_view NamePrefix = PLUGIN_FILE_NAME_VARIABLE " = '";
constexpr std::string_view ProgressPrefix = PLUGIN_PROGRESS_VARIABLE " = '";
constexpr std::size_t KeptProblems = 5;

void Problem(StatementTally& tally, const std::string& what) {
    // Statements are numbered from 1 by the accepted ones counted so far: after 3 names and 2
    // progresses, the next is "statement 6". Rejected statements do not advance the number.
    if (tally.problems.size() < KeptProblems)
        tally.problems.push_back("statement " + std::to_string(tally.names + tally.progresses + 1) + ": " + what);
}

bool IsDecimal(std::string_view value) {
    if (!value.empty() && value[0] == '-') value.remove_prefix(1);
    // Takes up to 10 digits after an optional minus sign; "" and "-" alone are refused.
    if (value.empty() || value.size() > 10) return false;
    for (const char c : value)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

void TakeStatement(StatementTally& tally, std::uintptr_t wParam, const char* statement) {
    if (wParam != 1) Problem(tally, "wParam " + std::to_string(wParam));
    if (statement == nullptr) {
        Problem(tally, "a null lParam");
        return;
    }
    const std::string_view text(statement, std::strlen(statement));
    const bool isName = text.starts_with(NamePrefix);
    const bool isProgress = text.starts_with(ProgressPrefix);
    // The text must start with one of the two prefixes, carry something past it, and end with the
    // closing quote.
    if ((!isName && !isProgress) || text.size() <= NamePrefix.size() || text.back() != '\'') {
        Problem(tally, "not a statement of the plug-in's: " + host_support::EscapeBytes(text.substr(0, 60)));
        return;
    }
    // The value is what lies between the prefix and the closing quote.
    const std::string_view value = text.substr(NamePrefix.size(), text.size() - NamePrefix.size() - 1);
    if (isName) {
        // An out-of-order name is still counted, so the checks that follow go on from it.
        if (tally.expectProgress) Problem(tally, "a name where the progress was due");
        if (value.empty()) Problem(tally, "an empty name");
        for (const char c : value)
            if (static_cast<unsigned char>(c) < 0x20) {
                Problem(tally, "a control byte in the name " + host_support::EscapeBytes(value.substr(0, 60)));
                break;
            }
        // The first name is recorded even when empty, and later names equal to it are counted
        // alongside it.
        if (tally.names == 0) tally.firstName = std::string(value);
        if (value == tally.firstName) ++tally.firstNameSeen;
        ++tally.names;
        tally.expectProgress = true;
    } else {
        if (!tally.expectProgress) Problem(tally, "a progress without its name");
        if (!IsDecimal(value)) Problem(tally, "a progress that is no number: " + host_support::EscapeBytes(value.substr(0, 20)));
        ++tally.progresses;
        tally.expectProgress = false;
    }
}

void FinishStatements(StatementTally& tally) {
    // Only a missing final progress is checked here; every other problem was noted as its
    // statement came.
    if (tally.expectProgress) Problem(tally, "the last name came without its progress");
}
