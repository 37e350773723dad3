// vexaluma-encipher: enciphers a resource file with the framework's cipher and writes it as the body of a C++
// byte array initialiser, so that a library can carry the resource without a binary blob in its sources.
//   vexaluma-encipher --key <64 hex digits> <input file> <output file>
#include <VexalumaFramework/Core/ByteBuffer.h>
#include <VexalumaFramework/Resource/Cryptography.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

using namespace Vexaluma;

int main(int argc, char** argv)
{
	if (argc != 5 || std::string(argv[1]) != "--key")
	{
		std::cerr << "Usage: vexaluma-encipher --key <64 hex digits> <input file> <output file>\n";
		return 1;
	}
	auto const key = Cryptography::MonoCypher::keyFromHex(argv[2]);
	if (!key)
	{
		std::cerr << "vexaluma-encipher: the key must be 64 hexadecimal digits\n";
		return 1;
	}
	std::ifstream in(argv[3], std::ios::binary);
	if (!in)
	{
		std::cerr << "vexaluma-encipher: cannot read " << argv[3] << '\n';
		return 1;
	}
	std::vector<std::uint8_t> const plain{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
	ByteBuffer const cipher = Cryptography::MonoCypher::encrypt(ByteBufferView(plain.data(), plain.size()), *key);

	std::string const out = argv[4];
	std::string const tmp = out + ".tmp";
	{
		std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
		if (!o)
		{
			std::cerr << "vexaluma-encipher: cannot write " << tmp << '\n';
			return 1;
		}
		char digits[8];
		for (std::size_t i = 0; i < cipher.size(); ++i)
		{
			std::snprintf(digits, sizeof digits, "0x%02x,", cipher.begin()[i]);
			o << digits << ((i % 16 == 15) ? "\n" : "");
		}
		o << '\n';
		if (!o)
			return 1;
	}
	if (std::rename(tmp.c_str(), out.c_str()) != 0)
	{
		std::cerr << "vexaluma-encipher: cannot rename " << tmp << '\n';
		return 1;
	}
	return 0;
}
