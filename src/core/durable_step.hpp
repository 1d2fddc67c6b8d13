#pragma once
// Every durable step of the back end passes here just before it happens: a file's bytes
// written, flushed, renamed into place or removed, a file or folder moved, a database commit.
// The program itself never watches them; only a test build's own program (qel-vevu-crashpoints)
// installs an observer, which can end the process at a chosen step to prove that a crash at
// any point leaves a whole library.
namespace ovik::core {

using DurableStepObserver = void (*)(const char* step);

// Installed once, before anything runs; never by the shipped program.
void durable_steps_observe(DurableStepObserver observer);
bool durable_steps_observed();

void durable_step(const char* step);

}  // namespace ovik::core
