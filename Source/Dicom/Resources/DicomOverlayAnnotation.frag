#version 330 core
// Draws the overlay planes of a 2D image: every set bit of the overlay texture in the overlay's colour,
// everything else transparent.
uniform usampler2D overlayTexture;
uniform vec4 overlayColor;
uniform uint overlayMask;
in vec2 texCoord;
out vec4 fragColor;

void main()
{
	uint bits = texture(overlayTexture, texCoord).r;
	if ((bits & overlayMask) == 0u)
		discard;
	fragColor = overlayColor;
}
