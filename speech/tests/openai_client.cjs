// The official openai client against the local speech-to-text server: lists the models, then
// transcribes a file. Prints one JSON line: what the client returned, or the error it raised.
const fs = require('node:fs');
const { OpenAI } = require('openai');

async function main() {
  const [port, file, language] = process.argv.slice(2);
  const client = new OpenAI({ apiKey: 'not-needed', baseURL: `http://127.0.0.1:${port}/v1`, maxRetries: 0 });
  const models = await client.models.list();
  try {
    const request = { file: fs.createReadStream(file), model: 'whisper-1' };
    if (language) request.language = language;
    const transcript = await client.audio.transcriptions.create(request);
    console.log(JSON.stringify({ models: models.data.map((m) => m.id), text: transcript.text }));
  } catch (error) {
    console.log(JSON.stringify({ models: models.data.map((m) => m.id), status: error.status, message: error.error?.message ?? error.message }));
  }
}

main().catch((error) => {
  console.log(JSON.stringify({ failed: String(error) }));
  process.exit(1);
});
