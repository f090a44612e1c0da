// CSubmission: the fixed-size record of one play, stored byte for byte in the cache file.
#pragma once

#include <cstddef>
#include <string>
#include <type_traits>

// 803 bytes of zero-filled 8-bit text fields and nothing else, so a record's bytes depend only
// on its content and the cache file can hold them unchanged. A field filled to its full size has
// no terminator (extension, or any field of a damaged file), so readers stay within each field.
class CSubmission {
  public:
    CSubmission() { Clear(); }

    void Clear();
    // Copies each text cut to its field and derives the extension from the path; returns 1.
    int Set(const std::string& artist, const std::string& title, const std::string& album,
            const std::string& length, const std::string& path, const std::string& trackId);
    // Stamps the record with the current UTC time, "%Y-%m-%d %H:%M:%S".
    void SetPlayedNow();
    // 1 when artist, title and a length above 0 are present (and playedAt, if dateRequired).
    int IsValid(int dateRequired) const;
    // "artist - title (album)"; the dash part only when both artist and title are present.
    std::string GetDisplayName() const;

    std::string GetArtist() const { return Field(m_artist); }
    std::string GetTitle() const { return Field(m_title); }
    std::string GetAlbum() const { return Field(m_album); }
    std::string GetTrackId() const { return Field(m_trackId); }
    std::string GetLength() const { return Field(m_length); }
    std::string GetPlayedAt() const { return Field(m_playedAt); }
    std::string GetPath() const { return Field(m_path); }
    std::string GetExtension() const { return Field(m_extension); }

    char m_artist[128];
    char m_title[128];
    char m_album[128];
    char m_trackId[128];
    char m_playedAt[20];
    char m_length[6];
    char m_path[260];
    char m_extension[5];

  private:
    template <std::size_t N>
    static std::string Field(const char (&field)[N]) {
        std::size_t length = 0;
        while (length < N && field[length]) {
            ++length;
        }
        return std::string(field, length);
    }
};

static_assert(sizeof(CSubmission) == 803, "a record is 803 bytes in the cache file");
static_assert(std::is_trivially_copyable<CSubmission>::value, "records are copied as bytes");
static_assert(std::is_standard_layout<CSubmission>::value, "records are copied as bytes");
static_assert(offsetof(CSubmission, m_artist) == 0, "record layout");
static_assert(offsetof(CSubmission, m_title) == 128, "record layout");
static_assert(offsetof(CSubmission, m_album) == 256, "record layout");
static_assert(offsetof(CSubmission, m_trackId) == 384, "record layout");
static_assert(offsetof(CSubmission, m_playedAt) == 512, "record layout");
static_assert(offsetof(CSubmission, m_length) == 532, "record layout");
static_assert(offsetof(CSubmission, m_path) == 538, "record layout");
static_assert(offsetof(CSubmission, m_extension) == 798, "record layout");
