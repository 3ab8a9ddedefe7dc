# Convenience targets over the CMake build; tools/run.sh and tools/test.sh are the full commands.
BUILD ?= build/release

.PHONY: all run demo test bench clean
all:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(BUILD)
run:
	tools/run.sh
# The console with simulated peers (mixing engine, CAN interface with fader modules) and a short
# sequence of key presses and fader moves played on it; see tools/demo.sh.
demo:
	tools/demo.sh
test:
	tools/test.sh
# The benchmarks also need the programs they measure against (wrk, nginx); the build does not.
bench:
	tools/install-deps.sh bench
	$(MAKE) all
	cmake --build $(BUILD) --target bench
# The working folder run/ (settings, logs, the demo's folder) is kept: it is the console's data.
clean:
	rm -rf build
