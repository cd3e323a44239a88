// SPDX-License-Identifier: MIT
// Crashes at once (an illegal instruction): the test harness must see a
// program that crashes fail, whatever runs it.
int main() {
    __builtin_trap();
}
