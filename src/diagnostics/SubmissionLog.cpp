// CSubmissionLog: moving the submission log and appending lines to it.
#include "diagnostics/SubmissionLog.h"

#include "core/FileSystem.h"

bool CSubmissionLog::SetFileName(const std::string& fileName) {
    bool moved = true;
    // The engine names the same file at every settings load: nothing to move then.
    if (!m_fileName.empty() && m_fileName != fileName && FileSystem().Exists(m_fileName)) {
        moved = FileSystem().Move(m_fileName, fileName);
    }
    m_fileName = fileName;
    return moved;
}

void CSubmissionLog::Write(CSubmission record) {
    Append(m_fileName, Line(record));
}

std::string CSubmissionLog::Line(const CSubmission& record) {
    if (!record.IsValid(1)) {
        return std::string();
    }
    return record.GetArtist() + "~" + record.GetTitle() + "~" + record.GetAlbum() + "~" +
           record.GetLength() + "~" + record.GetTrackId() + "~" + record.GetPlayedAt() + "\r\n";
}

void CSubmissionLog::Append(const std::string& fileName, const std::string& line) {
    if (line.empty() || fileName.empty()) {
        return;
    }
    std::unique_ptr<IFile> file = FileSystem().Open(fileName, FileMode::Append);
    if (file) {
        file->Write(line.data(), line.size());
    }
}
