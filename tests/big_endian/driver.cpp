/*
 * driver.cpp - runs the filter core from a script on standard input, for a
 * build of the core on another machine (tests/test_big_endian.py compiles
 * it for a big-endian target and runs it under an emulator).
 *
 * One command a line; values and arrays are hexadecimal, "-" for none:
 *   order                        -> "order big" or "order little"
 *   init ENTRIES ERROR           -> "init STATUS BITS BYTES HASHES BPE"
 *   add HEX | check HEX          -> "add RESULT" | "check RESULT"
 *   load BITS BYTES HASHES BPE HEX READY   -> "load"
 *   dump                         -> "dump BYTES" and "OFFSET:XX" for every
 *                                   non-zero byte of the array
 *   shard SHARDS HEX             -> "shard INDEX": the shard of a sharded
 *                                   filter of SHARDS shards for the value
 */
#include "bloom.h"
#include "sharded.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

static std::vector<unsigned char> from_hex(const std::string &hex)
{
    std::vector<unsigned char> out;
    if (hex == "-")
        return out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back((unsigned char)std::stoul(hex.substr(i, 2), nullptr, 16));
    return out;
}

static void dump(const struct bloom *bloom)
{
    printf("dump %d", bloom->bytes);
    for (int i = 0; i < bloom->bytes; i++) {
        if (bloom->bf[i])
            printf(" %d:%02x", i, bloom->bf[i]);
    }
    printf("\n");
}

int main()
{
    struct bloom bloom = {};
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd, hex;
        in >> cmd;
        if (cmd == "order") {
            const uint32_t one = 1;
            printf("order %s\n", *(const unsigned char *)&one ? "little" : "big");
        } else if (cmd == "init") {
            int entries;
            double error;
            in >> entries >> error;
            bloom_free(&bloom);
            int status = bloom_init(&bloom, entries, error);
            printf("init %d %d %d %d %.17g\n", status, bloom.bits, bloom.bytes,
                   bloom.hashes, bloom.bpe);
        } else if (cmd == "add" || cmd == "check") {
            in >> hex;
            std::vector<unsigned char> value = from_hex(hex);
            int len = (int)value.size();
            int result = cmd == "add" ? bloom_add(&bloom, value.data(), len)
                                      : bloom_check(&bloom, value.data(), len);
            printf("%s %d\n", cmd.c_str(), result);
        } else if (cmd == "load") {
            int bits, bytes, hashes, ready;
            double bpe;
            in >> bits >> bytes >> hashes >> bpe >> hex >> ready;
            std::vector<unsigned char> array = from_hex(hex);
            bloom_load_state(&bloom, bits, bytes, hashes, bpe, array.data(),
                             ready);
            printf("load\n");
        } else if (cmd == "shard") {
            unsigned long shards;
            in >> shards >> hex;
            std::vector<unsigned char> value = from_hex(hex);
            uint64_t hash = XXH64(value.data(), value.size(), 66);
            printf("shard %u\n", sharded_shard_of(hash, (uint32_t)shards));
        } else if (cmd == "dump") {
            dump(&bloom);
        } else {
            fprintf(stderr, "driver: unknown command %s\n", cmd.c_str());
            return 2;
        }
    }
    bloom_free(&bloom);
    return 0;
}
