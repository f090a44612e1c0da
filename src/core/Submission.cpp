// CSubmission: filling, stamping, checking and showing a record.
#include "core/Submission.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/Clock.h"
#include "core/Dates.h"

namespace {

// Copies at most `capacity` characters of `text` and zero-fills the rest of the field.
void CopyText(char* field, std::size_t fieldSize, std::size_t capacity, const char* text) {
    std::memset(field, 0, fieldSize);
    for (std::size_t i = 0; i < capacity && text[i]; ++i) {
        field[i] = text[i];
    }
}

// A text field keeps at most its size minus one characters, so it always ends in a zero.
template <std::size_t N>
void CopyField(char (&field)[N], const std::string& text) {
    CopyText(field, N, N - 1, text.c_str());
}

}  // namespace

void CSubmission::Clear() {
    std::memset(this, 0, sizeof(*this));
}

int CSubmission::Set(const std::string& artist, const std::string& title, const std::string& album,
                     const std::string& length, const std::string& path,
                     const std::string& trackId) {
    CopyField(m_artist, artist);
    CopyField(m_title, title);
    CopyField(m_album, album);
    CopyField(m_length, length);
    CopyField(m_path, path);
    CopyField(m_trackId, trackId);

    // The last '.' of the path after its first character; without one the extension stays.
    const char* dot = nullptr;
    for (std::size_t i = std::strlen(m_path); i-- > 1;) {
        if (m_path[i] == '.') {
            dot = m_path + i;
            break;
        }
    }
    if (dot) {
        // All five bytes may be used: the extension has no terminator then.
        CopyText(m_extension, sizeof(m_extension), sizeof(m_extension), dot + 1);
        for (char& c : m_extension) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
    }
    return 1;
}

void CSubmission::SetPlayedNow() {
    std::memset(m_playedAt, 0, sizeof(m_playedAt));
    std::tm utc{};
    if (Dates::UtcCalendar(Clock().Now(), utc)) {
        std::strftime(m_playedAt, sizeof(m_playedAt), "%Y-%m-%d %H:%M:%S", &utc);
    }
}

namespace {

// Whether the length field reads as a number above 0 the way atoi reads it (white space, a sign,
// then digits up to the first other character), without leaving the field: a load checks every
// cached record with it.
bool LengthAboveZero(const char (&length)[6]) {
    std::size_t i = 0;
    while (i < sizeof(length) && (length[i] == ' ' || (length[i] >= '\t' && length[i] <= '\r'))) {
        ++i;
    }
    bool negative = false;
    if (i < sizeof(length) && (length[i] == '+' || length[i] == '-')) {
        negative = length[i++] == '-';
    }
    bool aboveZero = false;
    for (; i < sizeof(length) && length[i] >= '0' && length[i] <= '9'; ++i) {
        aboveZero = aboveZero || length[i] != '0';
    }
    return aboveZero && !negative;
}

}  // namespace

int CSubmission::IsValid(int dateRequired) const {
    if (!m_artist[0] || !m_title[0] || !LengthAboveZero(m_length)) {
        return 0;
    }
    return !dateRequired || m_playedAt[0] ? 1 : 0;
}

std::string CSubmission::GetDisplayName() const {
    std::string name;
    if (m_artist[0] && m_title[0]) {
        name = GetArtist() + " - " + GetTitle();
    }
    if (m_album[0]) {
        name += " (" + GetAlbum() + ")";
    }
    return name;
}
