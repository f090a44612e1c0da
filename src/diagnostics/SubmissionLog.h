// CSubmissionLog: one "~"-separated line per submitted play in "zimblog.txt".
#pragma once

#include <string>

#include "core/Submission.h"

class CSubmissionLog {
  public:
    virtual ~CSubmissionLog() = default;

    // Moves an existing log file to `fileName` and uses that name from now on. False when the
    // move failed (for example because a file of the new name exists); the name is taken anyway.
    bool SetFileName(const std::string& fileName);
    // Appends "artist~title~album~length~trackId~playedAt" and CR LF for a valid, stamped
    // record; every failure is ignored.
    void Write(CSubmission record);

  private:
    std::string m_fileName;
};
