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
    if (!record.IsValid(1) || m_fileName.empty()) {
        return;
    }
    const std::string line = record.GetArtist() + "~" + record.GetTitle() + "~" +
                             record.GetAlbum() + "~" + record.GetLength() + "~" +
                             record.GetTrackId() + "~" + record.GetPlayedAt() + "\r\n";
    std::unique_ptr<IFile> file = FileSystem().Open(m_fileName, FileMode::Append);
    if (file) {
        file->Write(line.data(), line.size());
    }
}
