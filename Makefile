# Convenience targets over the CMake build; tools/run.sh and tools/test.sh are the full commands.
BUILD ?= build/release

.PHONY: all run test bench clean
all:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(BUILD)
run:
	tools/run.sh
test:
	tools/test.sh
# The benchmarks also need the programs they measure against (wrk, nginx); the build does not.
bench:
	tools/install-deps.sh bench
	$(MAKE) all
	cmake --build $(BUILD) --target bench
clean:
	rm -rf build
