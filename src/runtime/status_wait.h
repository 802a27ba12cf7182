// The shape of a status wait: a loop that does nothing but read the picture unit's status and
// branch back,
//
//     loop: BIT $2002 / LDA $2002 [AND #m] / LDX $2002 / LDY $2002   (or a mirror of $2002)
//           [Bxx out] [Bxx out]
//           Bxx loop
//
// Read from the loop's bytes alone, so that the interpreter's shortcut (cpu_status_wait) and the
// translator, which hands such loops to it at their back edge, agree on which loops qualify.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr int status_wait_max_branches = 3;

struct status_wait_shape_t {
    uint8_t read;    // opcode of the read: BIT, LDA, LDX or LDY absolute
    bool masked;     // LDA followed by AND #mask
    uint8_t mask;    // 0xFF without the AND
    int branches;    // the last one branches back to the head, the others leave
    uint8_t branch[status_wait_max_branches];   // their opcodes
    uint64_t end_at[status_wait_max_branches];  // cycles from the head to the end of each branch's block
    uint16_t end_pc[status_wait_max_branches];  // where execution goes on after it
    uint64_t read_at;                           // cycles from the head to the read
    uint16_t back;   // address of the branch back to the head
    uint16_t length; // bytes from the head through that branch
};

// Whether the `available` bytes at `code`, which the CPU sees at `pc`, start a status wait; fills
// `out` when they do. The first branch that goes back to `pc` closes the loop; bytes past
// `available` are never read. Hooks on the loop's addresses are the caller's to check.
bool status_wait_decode(const uint8_t* code, size_t available, uint16_t pc, status_wait_shape_t* out);
