// memtouch MEBIBYTES [huge]: takes that much fresh memory from the kernel and writes one byte
// in every 4 KiB page of it, the least that any program holding a model of that size does.
// With "huge" the memory is advised for transparent huge pages first, as the model's pool
// slabs are. bench/run.sh times it beside the programs: the floor that the kernel's
// page faults and page clearing set under a load.
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv) {
    if (argc < 2 || atol(argv[1]) <= 0) {
        std::fprintf(stderr, "usage: memtouch MEBIBYTES [huge]\n");
        return 2;
    }
    size_t size = (size_t)atol(argv[1]) << 20;
    void *memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        std::perror("mmap");
        return 1;
    }
#ifdef MADV_HUGEPAGE
    if (argc > 2 && std::strcmp(argv[2], "huge") == 0) madvise(memory, size, MADV_HUGEPAGE);
#endif
    volatile char *bytes = (volatile char *)memory;
    for (size_t i = 0; i < size; i += 4096) bytes[i] = 1;
    return bytes[size / 2] == 1 ? 0 : 1;
}
