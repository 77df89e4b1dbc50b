// What the host's window received during one fuzz job, checked as it came:
// every statement must be one of the two the plug-in sends, whole, with
// wParam 1; a file-name statement carries a name with no control byte and
// is followed by its progress statement. Only counts and the first few
// problems are kept, so that a job of thousands of long names costs little.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct StatementTally {
    std::size_t names = 0;
    std::size_t progresses = 0;
    std::string firstName;          // the first name statement's value
    std::size_t firstNameSeen = 0;  // how often it came: twice once the extraction pass began
    bool expectProgress = false;
    std::vector<std::string> problems;  // the first few, each naming its statement
};

// statement as it came (lParam): null if the sender passed null.
void TakeStatement(StatementTally& tally, std::uintptr_t wParam, const char* statement);

// At the job's end: a name statement left without its progress statement.
void FinishStatements(StatementTally& tally);
