// The cache file as found on disk: any bytes, loaded, then used as the engine uses the cache
// (read, a play added, a batch removed), and saved again.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cache/CacheManager.h"
#include "fuzz/MemoryFileSystem.h"
#include "protocol/RequestEncoding.h"

namespace {

void Require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

const char kFolder[] = "C:\\fuzz";
const char kPath[] = "C:\\fuzz\\harkvale.99.cache";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static CMemoryFileSystem files;
    static CInstalledFileSystem installed(files);
    files.files.clear();
    files.files[kPath] = std::string(reinterpret_cast<const char*>(data), size);

    CCacheManager cache;
    cache.Load(kFolder, "");
    const int loaded = cache.GetCount();
    Require(loaded <= int(size / sizeof(CSubmission)));
    for (int i = 0; i < loaded; ++i) {
        const CSubmission record = cache.GetAt(i);
        Require(record.IsValid(1) == 1);
        // Every field is read within its bounds, whatever the file held.
        Require(!record.GetDisplayName().empty() && !GetPostFragment(record, i).empty());
        Require(record.GetExtension().size() <= sizeof(record.m_extension));
    }

    CSubmission play;
    play.Set("Artist", "Title", "Album", "215", "c:\\music\\song.mp3", "");
    play.SetPlayedNow();
    const bool added = cache.AddSubmission(play);
    cache.RemoveSent({cache.GetAt(0), cache.GetAt(1)});

    // What was saved loads again to the same list.
    CCacheManager reloaded;
    reloaded.Load(kFolder, "");
    Require(reloaded.GetCount() == cache.GetCount());
    const int held = loaded + (added ? 1 : 0);
    Require(cache.GetCount() == (held < 2 ? 0 : held - 2));
    for (int i = 0; i < cache.GetCount(); ++i) {
        const CSubmission saved = cache.GetAt(i), read = reloaded.GetAt(i);
        Require(std::memcmp(&saved, &read, sizeof(CSubmission)) == 0);
    }
    return 0;
}
