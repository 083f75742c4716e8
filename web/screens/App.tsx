export function App() {
  return (
    <main className="flex min-h-screen items-center justify-center">
      <h1 className="text-xl font-semibold">Quillory Companion</h1>
    </main>
  );
}
