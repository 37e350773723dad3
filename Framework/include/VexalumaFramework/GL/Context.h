#pragma once
// The headless GL layer: nothing is rendered; every drawing command is recorded in the process-wide command
// log, so that programs and tests can see what a scene object drew and with which state.
#include <mutex>
#include <string>
#include <vector>

namespace Vexaluma::GL {

/// Primitive types, numbered as in OpenGL.
enum class Primitive : int
{
	Points = 0,
	Lines = 1,
	LineLoop = 2,
	LineStrip = 3,
	Triangles = 4,
	TriangleStrip = 5,
	TriangleFan = 6
};

/// One recorded command: its name ("draw", "setLineWidth", ...), the object that issued it and its arguments
/// as text.
struct Command
{
	std::string name;
	void const* source = nullptr;
	std::vector<std::string> arguments;
};

class CommandLog
{
public:
	static void record(Command command);
	static std::vector<Command> commands();
	static void clear();
};

} // namespace Vexaluma::GL
