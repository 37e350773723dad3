#pragma once
// Shader programs, textures, samplers and state guards of the headless GL layer. Programs are built from
// shader resources and "compile" when both sources are there and define an entry point; everything they
// do afterwards is recorded in the command log.
#include <Eigen/Core>

#include <memory>
#include <string>

namespace Vexaluma::GL {

/// The texture of an image, as a display would upload it: a process-unique id per image.
class Texture
{
public:
	explicit Texture(unsigned id = 0)
		: m_id(id)
	{}
	unsigned id() const { return m_id; }

private:
	unsigned m_id;
};

/// How a texture is sampled; filters numbered as in OpenGL (0x2600 nearest, 0x2601 linear).
class Sampler
{
public:
	static constexpr int Nearest = 0x2600;
	static constexpr int Linear = 0x2601;

	Sampler(int minFilter, int magFilter)
		: m_minFilter(minFilter)
		, m_magFilter(magFilter)
	{}
	int minFilter() const { return m_minFilter; }
	int magFilter() const { return m_magFilter; }

private:
	int m_minFilter;
	int m_magFilter;
};

/// Saves the GL state on construction and restores it on destruction (recorded as "pushState" with the
/// flags and "popState").
class StateGuard
{
public:
	static constexpr int All = 0xFF;

	explicit StateGuard(int flags);
	~StateGuard();
	StateGuard(StateGuard const&) = delete;
	StateGuard& operator=(StateGuard const&) = delete;

private:
	int m_flags;
};

class Program
{
public:
	/// A program from a vertex and a fragment shader resource ("<repository>/<path>"). Null when a resource
	/// cannot be had or a source has no "void main". `defines` is put in front of both sources; `mode` is
	/// kept for the caller (1: compile at once). Recorded as "createProgram" with both resource names.
	static std::unique_ptr<Program> createVertexFragment(
		std::string const& vertexResource, std::string const& fragmentResource, std::string const& defines, int mode);
	~Program();
	Program(Program const&) = delete;
	Program& operator=(Program const&) = delete;

	unsigned id() const { return m_id; }
	std::string const& vertexSource() const { return m_vertexSource; }
	std::string const& fragmentSource() const { return m_fragmentSource; }

	/// Recorded as "enableProgram" / "disableProgram" with the program id.
	void enable();
	void disable();
	bool enabled() const { return m_enabled; }

	/// Uniform values, recorded as "uniform" (name, then the values).
	void setArgument(std::string const& uniform, float value);
	void setArgument(std::string const& uniform, int value);
	void setArgument(std::string const& uniform, Eigen::Vector3d const& value);
	void setArgument(std::string const& uniform, Eigen::Vector4d const& value);
	/// Binds a texture to a sampler uniform, recorded as "bindImage" (name, texture id, min and mag filter).
	void setImage(std::string const& uniform, Texture const& texture, Sampler const& sampler);
	/// Releases the bound textures, recorded as "unbindImages" ("1" when all units are reset).
	void unbindImages(bool all);

private:
	Program(std::string vertexSource, std::string fragmentSource);

	unsigned m_id;
	std::string m_vertexSource;
	std::string m_fragmentSource;
	bool m_enabled = false;
};

} // namespace Vexaluma::GL
