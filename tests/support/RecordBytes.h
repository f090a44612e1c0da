// Builds the 803 bytes of a record field by field at their offsets, independently of CSubmission,
// so tests can compare what the product writes with what the cache file must hold.
#pragma once

#include <string>

struct RecordFields {
    std::string artist, title, album, trackId, playedAt, length, path, extension;
};

inline std::string RecordBytes(const RecordFields& fields) {
    std::string bytes(803, '\0');
    auto put = [&bytes](std::size_t offset, std::size_t width, const std::string& text) {
        bytes.replace(offset, text.size() < width ? text.size() : width, text.substr(0, width));
    };
    put(0, 128, fields.artist);
    put(128, 128, fields.title);
    put(256, 128, fields.album);
    put(384, 128, fields.trackId);
    put(512, 20, fields.playedAt);
    put(532, 6, fields.length);
    put(538, 260, fields.path);
    put(798, 5, fields.extension);
    return bytes;
}
