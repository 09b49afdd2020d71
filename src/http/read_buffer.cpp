/*
 * Keeps one budget for the process and a list of free buffers for each thread, both created on
 * first use.
 */
#include "http/read_buffer.hpp"

namespace orvane {

HeadBudget& process_head_budget() {
    static HeadBudget budget(request_head_budget);
    return budget;
}

std::vector<char*>& ReadBuffer::free_buffers() {
    struct Pool {
        std::vector<char*> buffers;
        ~Pool() {
            for (char* buffer : buffers) delete[] buffer;
        }
    };
    thread_local Pool pool;
    return pool.buffers;
}

void ReadBuffer::release_pooled() {
    std::vector<char*>& pool = free_buffers();
    for (char* buffer : pool) delete[] buffer;
    pool.clear();
    // Clearing alone would keep the list's own storage allocated.
    pool.shrink_to_fit();
}

}  // namespace orvane
