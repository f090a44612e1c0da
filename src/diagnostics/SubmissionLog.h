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
    // Write in two steps, for an owner that formats under its lock and writes outside it: the
    // line of a valid, stamped record (empty for any other), and its append to `fileName`.
    static std::string Line(const CSubmission& record);
    static void Append(const std::string& fileName, const std::string& line);
    const std::string& GetFileName() const { return m_fileName; }

  private:
    std::string m_fileName;
};
